/*
 * Checks how AppCredentials answers for provider keys, either from environment variables and the
 * keychain or, when managed, for the account alone. Most tests build a Fixture, which fills a fake
 * environment and an in-memory keychain before it creates the store, and then compare the reported
 * fields and source. The keychain's read count tells a remembered answer from a fresh lookup. The
 * local tests fix the rules a change must keep: the environment wins field by field, a keychain
 * field is read once and remembered, and a successful save replaces what was remembered. The last
 * tests mix saves with reads, first at one chosen moment and then on real threads.
 */
#include "qx/desktop/shell/app_credentials.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/keychain/memory_key_store.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::desktop {
namespace {

using keychain::KeychainError;
using keychain::MemoryKeyStore;
using providers::CredentialSource;
using Map = providers::ProviderCredentials::Map;
using Env = std::map<std::string, std::string, std::less<>>;

// A process environment of our own, changeable while the store is in use.
class FakeEnv {
public:
    void set(std::string name, std::string value) {
        std::lock_guard lock(mutex_);
        vars_.insert_or_assign(std::move(name), std::move(value));
    }
    // The returned function holds a pointer to this object, so the FakeEnv must outlive any store
    // that was given it. Each call looks the name up again under the lock, which is why a later
    // set() is seen. It returns a copy of the value, which stays valid after the lock is released.
    AppCredentials::EnvReader reader() {
        return [this](std::string_view name) -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            auto it = vars_.find(name);
            if (it == vars_.end()) return std::nullopt;
            return it->second;
        };
    }

private:
    std::mutex mutex_;
    // The transparent comparison std::less<> in Env lets find() take a string_view without
    // building a string.
    Env vars_;
};

struct Fixture {
    // The items are written before the store exists, so they look like leftovers from an earlier
    // run. The parameter env hides the member of the same name, hence this->env.
    explicit Fixture(bool managed = false, const Env& env = {}, const Env& items = {}) {
        for (const auto& [name, value] : env) this->env.set(name, value);
        for (const auto& [account, value] : items) {
            EXPECT_TRUE(keychain->write(kKeychainService, account, Secret(value)).has_value());
        }
        store = std::make_unique<AppCredentials>(managed, keychain, this->env.reader());
    }
    // Looks in the keychain directly, past the store, to show what was really written. A failed
    // read and a missing item both come back as nullopt.
    [[nodiscard]] std::optional<std::string> item(const std::string& account) const {
        auto read = keychain->read(kKeychainService, account);
        if (!read || !*read) return std::nullopt;
        return (*read)->expose();
    }

    // Declared before the store so that it is destroyed after it: the store's reader points into
    // this object.
    FakeEnv env;
    std::shared_ptr<MemoryKeyStore> keychain = std::make_shared<MemoryKeyStore>();
    std::unique_ptr<AppCredentials> store;
};

// One row of the merge table: what the environment and the keychain hold, and what the store must
// make of them. A source of nullopt means the provider does not count as configured, even if some
// fields were found.
struct SourceCase {
    const char* name;
    ProviderKind kind;
    Env env;
    Env items;
    Map expected;
    std::optional<CredentialSource> source;
};

class LocalSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(LocalSourceTest, MergesEnvironmentAndKeychain) {
    const SourceCase& c = GetParam();
    Fixture f(false, c.env, c.items);
    EXPECT_EQ(f.store->credentials(c.kind).fields(), c.expected);
    EXPECT_EQ(f.store->credential_source(c.kind), c.source);
}

// Keychain accounts are written as provider, dot, field. The set spans four providers, so a test
// can show that a well-filled keychain does not leak into an answer.
const Env kAllItems{{"openai.apiKey", "sk-kc"},     {"openai.baseUrl", "https://kc.local/v1"},
                    {"gemini.apiKey", "g-kc"},      {"qwen.apiKey", "q-kc"},
                    {"qwen.region", "intl"},        {"seed.appId", "app-kc"},
                    {"seed.accessToken", "tok-kc"}};

// The source says what it took to make the provider usable. With Seed, appId comes from the
// environment but accessToken from the keychain, so the answer is Keychain. With OpenAi, the
// environment's apiKey is enough, and an extra baseUrl from the keychain leaves it at Env. Qwen
// with only region and workspaceId returns both fields but no source. Mock needs no fields and
// reports Env. The row names become test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSourceTest,
    ::testing::Values(
        SourceCase{"nothing", ProviderKind::OpenAi, {}, {}, {}, std::nullopt},
        SourceCase{"env_only", ProviderKind::OpenAi, {{"OPENAI_API_KEY", "sk-env"}}, {},
                   {{"apiKey", "sk-env"}}, CredentialSource::Env},
        SourceCase{"keychain_only", ProviderKind::OpenAi, {}, {{"openai.apiKey", "sk-kc"}},
                   {{"apiKey", "sk-kc"}}, CredentialSource::Keychain},
        SourceCase{"env_beats_keychain", ProviderKind::Gemini, {{"GEMINI_API_KEY", "g-env"}},
                   {{"gemini.apiKey", "g-kc"}}, {{"apiKey", "g-env"}}, CredentialSource::Env},
        SourceCase{"spaces_only_env_falls_to_keychain", ProviderKind::OpenAi, {{"OPENAI_API_KEY", "   "}},
                   {{"openai.apiKey", "sk-kc"}}, {{"apiKey", "sk-kc"}}, CredentialSource::Keychain},
        SourceCase{"completed_by_keychain", ProviderKind::Seed, {{"VOLC_APP_ID", "app-env"}},
                   {{"seed.accessToken", "tok-kc"}}, {{"accessToken", "tok-kc"}, {"appId", "app-env"}},
                   CredentialSource::Keychain},
        SourceCase{"env_complete_with_keychain_extras", ProviderKind::OpenAi, {{"OPENAI_API_KEY", "sk-env"}},
                   {{"openai.baseUrl", "https://kc.local/v1"}},
                   {{"apiKey", "sk-env"}, {"baseUrl", "https://kc.local/v1"}}, CredentialSource::Env},
        SourceCase{"incomplete_is_not_configured", ProviderKind::Qwen, {{"DASHSCOPE_REGION", "cn"}},
                   {{"qwen.workspaceId", "ws"}}, {{"region", "cn"}, {"workspaceId", "ws"}}, std::nullopt},
        SourceCase{"every_qwen_field", ProviderKind::Qwen,
                   {{"DASHSCOPE_API_KEY", "q"}, {"DASHSCOPE_REGION", "intl"}, {"DASHSCOPE_WORKSPACE_ID", "w"},
                    {"DASHSCOPE_TRANSPORT", "websocket"}},
                   {},
                   {{"apiKey", "q"}, {"region", "intl"}, {"transport", "websocket"}, {"workspaceId", "w"}},
                   CredentialSource::Env},
        SourceCase{"unicode_whitespace_trimmed", ProviderKind::Gemini,
                   {{"GEMINI_API_KEY", "\u00a0\t g-env \u3000\n"}}, {}, {{"apiKey", "g-env"}},
                   CredentialSource::Env},
        SourceCase{"blank_keychain_item_is_absent", ProviderKind::Gemini, {}, {{"gemini.apiKey", " \u2003 "}},
                   {}, std::nullopt},
        SourceCase{"keychain_item_trimmed", ProviderKind::Gemini, {}, {{"gemini.apiKey", "\n g-kc \n"}},
                   {{"apiKey", "g-kc"}}, CredentialSource::Keychain},
        SourceCase{"invalid_utf8_env_ignored", ProviderKind::OpenAi, {{"OPENAI_API_KEY", "sk-\xff"}},
                   {{"openai.apiKey", "sk-kc"}}, {{"apiKey", "sk-kc"}}, CredentialSource::Keychain},
        SourceCase{"invalid_utf8_item_ignored", ProviderKind::OpenAi, {}, {{"openai.apiKey", "sk-\xc3"}}, {},
                   std::nullopt},
        SourceCase{"other_providers_items_not_taken", ProviderKind::Seed, {{"OPENAI_API_KEY", "sk-env"}},
                   {{"openai.apiKey", "sk-kc"}, {"gemini.apiKey", "g-kc"}}, {}, std::nullopt},
        SourceCase{"mock_has_no_fields", ProviderKind::Mock, {{"OPENAI_API_KEY", "sk-env"}}, kAllItems, {},
                   CredentialSource::Env}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppCredentialsTest, EnvironmentValueIsNotLookedUpInTheKeychain) {
    Fixture f(false, {{"GEMINI_API_KEY", "g-env"}}, {{"gemini.apiKey", "g-kc"}});
    EXPECT_EQ(f.store->credentials(ProviderKind::Gemini).fields(), (Map{{"apiKey", "g-env"}}));
    EXPECT_EQ(f.store->credential_source(ProviderKind::Gemini), CredentialSource::Env);
    // Zero reads, not just the right value: a field found in the environment must not touch the
    // keychain at all.
    EXPECT_EQ(f.keychain->read_count(), 0U);
}

// Only keychain results are remembered. The first call settles on sk-kc, yet a variable set
// afterwards takes over at the next call.
TEST(AppCredentialsTest, EnvironmentIsReadAfreshOnEveryCall) {
    Fixture f(false, {}, {{"openai.apiKey", "sk-kc"}});
    EXPECT_EQ(f.store->credential_source(ProviderKind::OpenAi), CredentialSource::Keychain);
    f.env.set("OPENAI_API_KEY", "sk-env");
    EXPECT_EQ(f.store->credentials(ProviderKind::OpenAi).fields(), (Map{{"apiKey", "sk-env"}}));
    EXPECT_EQ(f.store->credential_source(ProviderKind::OpenAi), CredentialSource::Env);
}

// Absences must be remembered as well as values. Seed has one item and two missing fields, so if
// only values were kept, the three rounds would cost 3 + 2 + 2 = 7 reads instead of 3.
TEST(AppCredentialsTest, KeychainIsReadOncePerFieldAbsencesIncluded) {
    Fixture f(false, {}, {{"seed.appId", "app"}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.store->credentials(ProviderKind::Seed).fields(), (Map{{"appId", "app"}}));
    }
    EXPECT_EQ(f.keychain->read_count(), 3U);  // apiKey, appId, accessToken, once each

    // Changed behind the store's back: not seen until the next run.
    ASSERT_TRUE(f.keychain->write(kKeychainService, "seed.apiKey", Secret("late")).has_value());
    // The appId alone does not make Seed usable, and the remembered absence of apiKey still
    // stands, so there is no source.
    EXPECT_EQ(f.store->credential_source(ProviderKind::Seed), std::nullopt);
    EXPECT_EQ(f.keychain->read_count(), 3U);
}

// A failed read is remembered just like a missing item, so a locked keychain is not asked again at
// each call. Only a save through the store replaces that memory.
TEST(AppCredentialsTest, FailedKeychainReadStaysAbsentUntilSaved) {
    Fixture f(false, {}, {{"openai.apiKey", "sk-kc"}});
    f.keychain->fail(MemoryKeyStore::Op::Read, KeychainError::failed("locked"));
    testing::LogCapture logs;
    EXPECT_TRUE(f.store->credentials(ProviderKind::OpenAi).empty());
    ASSERT_FALSE(logs.find("keychain read failed").empty());
    // The log line must name the account, so that a maintainer can tell which item could not be
    // read.
    EXPECT_EQ(*logs.find("keychain read failed").front().field("account"), "openai.apiKey");

    // The keychain works again from here and still holds sk-kc, but the store goes on answering
    // from the remembered failure.
    f.keychain->fail(MemoryKeyStore::Op::Read, std::nullopt);
    EXPECT_EQ(f.store->credential_source(ProviderKind::OpenAi), std::nullopt);

    ASSERT_TRUE(f.store->save_credential(ProviderKind::OpenAi, "apiKey", "sk-new").has_value());
    EXPECT_EQ(f.store->credentials(ProviderKind::OpenAi).fields(), (Map{{"apiKey", "sk-new"}}));
}

// With no keychain the store still serves what the environment has. Here that is appId without
// accessToken, which is not enough for a source. A save has nowhere to go and must say so instead
// of seeming to work.
TEST(AppCredentialsTest, UnavailableKeychainLeavesOnlyTheEnvironment) {
    Fixture f(false, {{"VOLC_APP_ID", "app-env"}}, {{"seed.accessToken", "tok-kc"}});
    f.keychain->set_available(false);
    EXPECT_EQ(f.store->credentials(ProviderKind::Seed).fields(), (Map{{"appId", "app-env"}}));
    EXPECT_EQ(f.store->credential_source(ProviderKind::Seed), std::nullopt);

    auto saved = f.store->save_credential(ProviderKind::Seed, "accessToken", "tok");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "keychain unavailable");
}

TEST(AppCredentialsTest, SaveTrimsAndServesTheValueWithoutRereading) {
    Fixture f;
    EXPECT_TRUE(f.store->credentials(ProviderKind::Gemini).empty());  // caches the absence
    ASSERT_TRUE(f.store->save_credential(ProviderKind::Gemini, "apiKey", "  g-key \u00a0").has_value());
    EXPECT_EQ(f.item("gemini.apiKey"), "g-key");

    // Taken after item() above, so that the check's own keychain access cannot be mistaken for the
    // store's.
    const std::size_t reads = f.keychain->read_count();
    EXPECT_EQ(f.store->credentials(ProviderKind::Gemini).fields(), (Map{{"apiKey", "g-key"}}));
    EXPECT_EQ(f.store->credential_source(ProviderKind::Gemini), CredentialSource::Keychain);
    EXPECT_EQ(f.keychain->read_count(), reads);
}

// A save goes to the keychain even when a variable hides it: the item becomes sk-typed while reads
// still answer sk-env.
TEST(AppCredentialsTest, EnvironmentStillWinsAfterASave) {
    Fixture f(false, {{"OPENAI_API_KEY", "sk-env"}});
    ASSERT_TRUE(f.store->save_credential(ProviderKind::OpenAi, "apiKey", "sk-typed").has_value());
    EXPECT_EQ(f.item("openai.apiKey"), "sk-typed");
    EXPECT_EQ(f.store->credentials(ProviderKind::OpenAi).fields(), (Map{{"apiKey", "sk-env"}}));
    EXPECT_EQ(f.store->credential_source(ProviderKind::OpenAi), CredentialSource::Env);
}

// Saving a blank value is how a field is cleared. The wish to clear it counts more than the
// keychain's answer: if the delete fails, the save still succeeds and the store stops serving the
// field, although the item remains.
TEST(AppCredentialsTest, BlankSaveDeletesTheItemAndTheFieldEvenWhenTheDeleteFails) {
    // The whitespace value includes U+2028, a line separator outside ASCII, so trimming only ASCII
    // spaces would store it as a key.
    for (const char* blank : {"", "  \t\u2028 "}) {
        SCOPED_TRACE(blank);
        Fixture f(false, {}, {{"qwen.apiKey", "q-kc"}, {"qwen.region", "intl"}});
        EXPECT_EQ(f.store->credential_source(ProviderKind::Qwen), CredentialSource::Keychain);
        ASSERT_TRUE(f.store->save_credential(ProviderKind::Qwen, "apiKey", blank).has_value());
        EXPECT_FALSE(f.item("qwen.apiKey"));
        // Clearing apiKey must leave the provider's other fields alone, so region is still served.
        EXPECT_EQ(f.store->credentials(ProviderKind::Qwen).fields(), (Map{{"region", "intl"}}));

        f.keychain->fail(MemoryKeyStore::Op::Remove, KeychainError::failed("locked"));
        ASSERT_TRUE(f.store->save_credential(ProviderKind::Qwen, "region", blank).has_value());
        EXPECT_EQ(f.item("qwen.region"), "intl");  // still in the keychain
        EXPECT_TRUE(f.store->credentials(ProviderKind::Qwen).empty());
        EXPECT_EQ(f.store->credential_source(ProviderKind::Qwen), std::nullopt);
    }
}

// Unlike a failed delete, a failed write is an error to the caller. The store must then keep
// serving sk-old, or it would answer with a key the keychain never accepted.
TEST(AppCredentialsTest, FailedWriteIsReportedAndKeepsTheKnownValue) {
    Fixture f(false, {}, {{"openai.apiKey", "sk-old"}});
    EXPECT_EQ(f.store->credentials(ProviderKind::OpenAi).fields(), (Map{{"apiKey", "sk-old"}}));
    f.keychain->fail(MemoryKeyStore::Op::Write, KeychainError::failed("collection is locked"));

    testing::LogCapture logs;
    auto saved = f.store->save_credential(ProviderKind::OpenAi, "apiKey", "sk-new-secret");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "keychain error: collection is locked");
    EXPECT_EQ(f.store->credentials(ProviderKind::OpenAi).fields(), (Map{{"apiKey", "sk-old"}}));
    // The failure may be logged, but the rejected key must not appear in any field of any captured
    // line.
    for (const auto& line : logs.lines()) {
        for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find("sk-new-secret"), std::string::npos);
    }
}

// Field names are matched exactly and per provider. APIKEY is refused for openai although apiKey
// exists, and baseUrl is refused for gemini although openai has it. Even managed is refused for
// qwen, the field a brokered store answers with, so a user cannot save that marker by hand.
TEST(AppCredentialsTest, SaveOfAnUnknownFieldIsRefused) {
    struct Case {
        ProviderKind kind;
        const char* field;
        const char* error;
    };
    for (const Case& c : {Case{ProviderKind::Gemini, "baseUrl", "unknown credential field baseUrl for gemini"},
                          Case{ProviderKind::Mock, "apiKey", "unknown credential field apiKey for mock"},
                          Case{ProviderKind::OpenAi, "APIKEY", "unknown credential field APIKEY for openai"},
                          Case{ProviderKind::Qwen, "managed", "unknown credential field managed for qwen"},
                          Case{ProviderKind::Seed, "", "unknown credential field  for seed"}}) {
        Fixture f;
        auto saved = f.store->save_credential(c.kind, c.field, "value");
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), c.error);
    }
}

TEST(AppCredentialsTest, EveryFieldIsStoredUnderProviderDotField) {
    Fixture f;
    for (const CredentialField& row : credential_fields()) {
        // For gemini and apiKey this gives gemini.apiKey, with the value gemini.apiKey-v. As each
        // value contains its own account, an item stored under the wrong name would show up.
        // Changing this scheme would orphan the items users have already saved.
        const std::string account = std::string(provider_kind_word(row.kind)) + "." + std::string(row.field);
        ASSERT_TRUE(f.store->save_credential(row.kind, row.field, account + "-v").has_value());
        EXPECT_EQ(f.item(account), account + "-v");
    }
}

// Kept by hand: a new provider kind must be added here to be covered by the brokered test.
constexpr ProviderKind kAllKinds[] = {ProviderKind::OpenAi, ProviderKind::Gemini, ProviderKind::Qwen,
                                      ProviderKind::Seed, ProviderKind::Mock};

// Both the environment and the keychain are full of keys, and a managed store must ignore them
// all. Only Qwen gets an answer, the marker managed=1 instead of a key, with Account as its
// source.
TEST(AppCredentialsTest, BrokeredStoreAnswersForTheAccountOnly) {
    Fixture f(true,
              {{"OPENAI_API_KEY", "sk-env"}, {"GEMINI_API_KEY", "g-env"}, {"DASHSCOPE_API_KEY", "q-env"},
               {"VOLC_API_KEY", "v-env"}},
              kAllItems);
    EXPECT_TRUE(f.store->managed());
    for (ProviderKind kind : kAllKinds) {
        SCOPED_TRACE(provider_kind_word(kind));
        if (kind == ProviderKind::Qwen) {
            EXPECT_EQ(f.store->credentials(kind).fields(), (Map{{"managed", "1"}}));
            EXPECT_EQ(f.store->credential_source(kind), CredentialSource::Account);
        } else {
            EXPECT_TRUE(f.store->credentials(kind).empty());
            EXPECT_EQ(f.store->credential_source(kind), std::nullopt);
        }
    }
    // The keychain is not even consulted, so a managed store cannot set off a keychain access.
    EXPECT_EQ(f.keychain->read_count(), 0U);
}

TEST(AppCredentialsTest, BrokeredStoreRefusesEverySave) {
    Fixture f(true, {}, {{"openai.apiKey", "sk-kc"}});
    for (const CredentialField& row : credential_fields()) {
        for (const char* value : {"new", ""}) {
            auto saved = f.store->save_credential(row.kind, row.field, value);
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error(), "provider keys are managed by your account");
        }
    }
    // Mock has no apiKey field, yet the managed error comes back, not the one about an unknown
    // field: the managed check comes first.
    auto unknown = f.store->save_credential(ProviderKind::Mock, "apiKey", "x");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "provider keys are managed by your account");
    // The refused saves neither changed nor deleted the old item, nor did they create a new one.
    EXPECT_EQ(f.item("openai.apiKey"), "sk-kc");
    EXPECT_FALSE(f.item("qwen.apiKey"));
}

// A key store that runs a hook in the middle of a read, after the item was fetched:
// the hook stands in for another thread that saves at that moment.
class InterleavingKeyStore final : public keychain::KeyStore {
public:
    explicit InterleavingKeyStore(std::shared_ptr<MemoryKeyStore> inner) : inner_(std::move(inner)) {}
    std::function<void()> during_read;

    [[nodiscard]] bool available() const override { return inner_->available(); }
    [[nodiscard]] std::expected<std::optional<Secret>, KeychainError> read(std::string_view service,
                                                                           std::string_view account) override {
        // Fetched before the hook runs, so the caller gets a value that is already out of date if
        // the hook writes to the same item.
        auto value = inner_->read(service, account);
        // The hook is taken out before it is called, so it runs once: a read made from inside it,
        // or any later read, goes straight through.
        if (auto hook = std::exchange(during_read, nullptr)) hook();
        return value;
    }
    std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                             const Secret& secret) override {
        return inner_->write(service, account, secret);
    }
    std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override {
        return inner_->remove(service, account);
    }

private:
    std::shared_ptr<MemoryKeyStore> inner_;
};

// The store finds nothing remembered and reads g-old. Before that read returns, the hook saves
// g-new. The store must then drop g-old, or it would serve a stale key from its memory while the
// keychain holds the new one.
TEST(AppCredentialsTest, SaveDuringAFirstReadIsNotOverwrittenByTheOlderValue) {
    auto memory = std::make_shared<MemoryKeyStore>();
    ASSERT_TRUE(memory->write(kKeychainService, "gemini.apiKey", Secret("g-old")).has_value());
    auto keychain = std::make_shared<InterleavingKeyStore>(memory);
    AppCredentials store(false, keychain, [](std::string_view) { return std::optional<std::string>(); });

    // The hook runs on the reading thread itself, inside credentials(). A store that held a plain
    // mutex across the keychain read would deadlock when the save asks for the same lock.
    keychain->during_read = [&store] {
        ASSERT_TRUE(store.save_credential(ProviderKind::Gemini, "apiKey", "g-new").has_value());
    };
    // The first call checks the answer of the overtaken read itself, the second what was
    // remembered afterwards.
    EXPECT_EQ(store.credentials(ProviderKind::Gemini).fields(), (Map{{"apiKey", "g-new"}}));
    EXPECT_EQ(store.credentials(ProviderKind::Gemini).fields(), (Map{{"apiKey", "g-new"}}));
    EXPECT_EQ(memory->read(kKeychainService, "gemini.apiKey").value()->expose(), "g-new");
}

// Two savers and two readers on threads of their own: every read sees a saved value,
// and at the end the store serves what the keychain holds.
TEST(AppCredentialsTest, ConcurrentReadsAndSavesAgree) {
    // The keychain starts with tok-0, so a reader that gets in before any save still finds a
    // value. Since appId comes from the environment and accessToken from the keychain, the source
    // is Keychain throughout.
    Fixture f(false, {{"VOLC_APP_ID", "app"}}, {{"seed.accessToken", "tok-0"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value, as the loop changes it while the threads run. Threads 0
        // and 1 save, 2 and 3 read.
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 200; ++i) {
                if (t < 2) {
                    const std::string value = "tok-" + std::to_string(t) + "-" + std::to_string(i);
                    ASSERT_TRUE(f.store->save_credential(ProviderKind::Seed, "accessToken", value).has_value());
                } else {
                    auto map = f.store->credentials(ProviderKind::Seed);
                    ASSERT_TRUE(map.get("accessToken").has_value());
                    EXPECT_TRUE(map.get("accessToken")->starts_with("tok-"));
                    EXPECT_EQ(f.store->credential_source(ProviderKind::Seed), CredentialSource::Keychain);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto map = f.store->credentials(ProviderKind::Seed);
    const auto served = map.get("accessToken");
    ASSERT_TRUE(served.has_value());
    // Each saver writes in order, so the last save overall must be number 199 of one of them.
    // Which one depends on scheduling.
    EXPECT_TRUE(*served == "tok-0-199" || *served == "tok-1-199") << *served;
    // Guards the order of the two updates in a save. If one saver came last in the keychain and
    // the other last in the store's memory, the two would disagree from then on.
    EXPECT_EQ(f.item("seed.accessToken"), std::string(*served));
}

}  // namespace
}  // namespace qx::desktop
