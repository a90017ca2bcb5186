// The pure rules of a Volcengine session: languages and voices, headers, connect
// failures, service statuses and the glossary corpus.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qx/providers/seed/seed_open.hpp"
#include "qx/providers/seed/seed_provider.hpp"
#include "qx/providers/seed/seed_session.hpp"

namespace qx::providers::seed {
namespace {

using Kind = ProviderError::Kind;
using L = Language;

// Speech defaults to off, the voice to an empty choice and the channel to Them, so a case spells
// out just the settings it varies. With the defaults alone the plan is a text-only one.
ProviderSessionConfig config(L source, L target, bool speech = false, VoiceChoice voice = {},
                             Channel channel = Channel::Them) {
    ProviderSessionConfig c;
    c.source = source;
    c.target = target;
    c.speech_wanted = speech;
    c.voice = std::move(voice);
    c.channel = channel;
    return c;
}

// Expected for three requests with ko as the target: no chosen voice, cloning from zh, and a named
// stock voice. It is compared as a whole string, so a reworded refusal has to be changed here too.
const std::string kNoVoiceKo =
    "seed speaks ko only with live voice cloning of the input; request text only or enable cloning";

// Holds two entry points to the same answer: `SeedProvider::serves` says whether a pair is
// offered, and `seed_request_plan` either builds the codes for it or refuses. A pair offered by
// one and refused by the other fails here.
TEST(SeedPlan, LanguagePairs) {
    struct Case {
        L source, target;
        // When this is set the plan must fail and the codes after it are not looked at; when it is
        // empty the plan must succeed.
        std::optional<std::string> refused;  // the message
        std::string source_code, target_code;
        bool auto_detect = false;
    };
    // The source is passed in already formatted, as `Some("zh")` or `None` for auto-detect, while
    // the target is the bare code. The two sides of the message therefore look different.
    const auto refused = [](std::string_view source, std::string_view target) {
        return fmt::format("seed cannot translate {} into {} (one side must be zh or en; auto-detect only for zh/en)",
                           source, target);
    };
    // Direction matters: zh to yue is refused, yet yue to zh is accepted and goes out as `yue-CN`.
    // Auto-detect sends `zhen` on both sides, so Auto to En does not name `en` as its target.
    const std::vector<Case> cases = {
        {L::Zh, L::Yue, refused(R"(Some("zh"))", "yue"), "", ""},
        {L::Auto, L::Ja, refused("None", "ja"), "", ""},
        {L::Ja, L::Ko, refused(R"(Some("ja"))", "ko"), "", ""},
        {L::En, L::En, refused(R"(Some("en"))", "en"), "", ""},
        {L::Auto, L::En, std::nullopt, "zhen", "zhen", true},
        {L::Ja, L::En, std::nullopt, "ja", "en"},
        {L::Yue, L::Zh, std::nullopt, "yue-CN", "zh"},
    };
    for (const auto& c : cases) {
        const std::string label = fmt::format("{} -> {}", static_cast<int>(c.source), static_cast<int>(c.target));
        auto plan = seed_request_plan(config(c.source, c.target));
        EXPECT_EQ(SeedProvider::serves(c.source, c.target), !c.refused) << label;
        if (c.refused) {
            ASSERT_FALSE(plan) << label;
            EXPECT_EQ(plan.error(), (ProviderError{Kind::Unsupported, *c.refused})) << label;
            continue;
        }
        ASSERT_TRUE(plan) << label;
        // `config` was called without speech, so an accepted pair gives the text mode and no
        // voice.
        EXPECT_EQ(plan->mode, "s2t");
        EXPECT_EQ(plan->voice, "");
        EXPECT_EQ(plan->source_language, c.source_code);
        EXPECT_EQ(plan->target_language, c.target_code);
        EXPECT_EQ(plan->auto_detect, c.auto_detect);
    }
}

TEST(SeedPlan, VoicesForSpeech) {
    // Index 0 doubles as the default voice: it is expected when no voice is chosen and when
    // cloning falls back.
    const std::string female(kStockVoices[0]);
    const std::string male(kStockVoices[1]);
    struct Case {
        std::string label;
        ProviderSessionConfig config;
        // An empty string is a success here, not a missing value: it means that the service clones
        // the speaker and no stock voice is named.
        std::expected<std::string, std::string> voice;  // or the Unsupported message
        std::vector<std::string> warnings = {};
        std::int32_t speech_option = 20;
    };
    const VoiceChoice clone{VoiceChoice::Cloned{}};
    // Cloning is settled by the pair. ja to zh clones; ko to zh cannot, but a stock voice can
    // speak zh, so the plan succeeds with a warning; zh to ko cannot either, and no stock voice
    // speaks ko, so it is refused. An unknown name such as "alloy" is refused rather than
    // replaced.
    const std::vector<Case> cases = {
        {"default voice", config(L::En, L::Zh, true), female},
        {"default for ko", config(L::Zh, L::Ko, true), std::unexpected(kNoVoiceKo)},
        {"clone zh->ko", config(L::Zh, L::Ko, true, clone), std::unexpected(kNoVoiceKo)},
        {"clone ja->zh", config(L::Ja, L::Zh, true, clone), ""},
        {"clone ko->zh", config(L::Ko, L::Zh, true, clone), female,
         {"seed: live voice cloning is not available for ko → zh; using a stock voice"}},
        {"named male", config(L::Zh, L::En, true, {VoiceChoice::Preset{male}}), male},
        {"named male for ko", config(L::Zh, L::Ko, true, {VoiceChoice::Preset{male}}), std::unexpected(kNoVoiceKo)},
        {"named other", config(L::Zh, L::En, true, {VoiceChoice::Preset{"alloy"}}),
         std::unexpected(fmt::format("seed voice \"alloy\" is not a stock voice ({}, {})", female, male))},
        {"me channel", config(L::Zh, L::En, true, {}, Channel::Me), female, {}, 0},
    };
    for (const auto& c : cases) {
        auto plan = seed_request_plan(c.config);
        // This asks whether the case expects an error, not whether the voice is empty; "clone
        // ja->zh" holds "" and goes on to the success checks.
        if (!c.voice) {
            ASSERT_FALSE(plan) << c.label;
            EXPECT_EQ(plan.error().kind, Kind::Unsupported) << c.label;
            EXPECT_EQ(plan.error().message, c.voice.error()) << c.label;
            continue;
        }
        // The streamed text is evaluated just when the assertion fails, so `plan.error()` is not
        // read from a plan that holds a value.
        ASSERT_TRUE(plan) << c.label << ": " << plan.error().message;
        EXPECT_EQ(plan->mode, "s2s") << c.label;
        EXPECT_EQ(plan->voice, *c.voice) << c.label;
        EXPECT_EQ(plan->warnings, c.warnings) << c.label;
        EXPECT_EQ(plan->speech_option, c.speech_option) << c.label;
    }
}

TEST(SeedHeaders, KeyOrAppCredentials) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The headers are compared as a vector, so their order counts too: credentials first, then the
    // resource and the connect id.
    const Headers tail = {{"x-api-resource-id", "volc.service_type.10053"}, {"x-api-connect-id", "cid"}};
    const auto with_tail = [&](Headers h) {
        h.insert(h.end(), tail.begin(), tail.end());
        return h;
    };
    // With an API key present the app id is ignored, and no app header goes out.
    auto both = seed_headers(ProviderCredentials({{"apiKey", "k"}, {"appId", "a"}}), "cid");
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, with_tail({{"x-api-key", "k"}}));
    // The app id is sent twice, as the app id and as the app key; the access token has its own
    // header.
    auto app = seed_headers(ProviderCredentials({{"appId", "a"}, {"accessToken", "t"}}), "cid");
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, with_tail({{"x-api-app-id", "a"}, {"x-api-app-key", "a"}, {"x-api-access-key", "t"}}));
    // With no API key, both halves of the app credentials are needed. The error's message is the
    // bare name of the missing setting.
    EXPECT_EQ(seed_headers(ProviderCredentials(ProviderCredentials::Map{{"appId", "a"}}), "cid").error(),
              (ProviderError{Kind::NotConfigured, "accessToken"}));
    EXPECT_EQ(seed_headers(ProviderCredentials(ProviderCredentials::Map{{"accessToken", "t"}}), "cid").error(),
              (ProviderError{Kind::NotConfigured, "appId"}));
}

TEST(SeedConnectFailure, MapsStatusBodyAndKind) {
    using F = net::ConnectFailure;
    struct Case {
        F failure;
        ProviderError error;
    };
    // `message` stays empty because the text for a rejected upgrade is made from the status and
    // the body.
    const auto rejected = [](std::uint16_t status, std::string body) {
        return F{.kind = F::Kind::Rejected, .message = {}, .status = status, .body = std::move(body)};
    };
    // Bodies are trimmed, so " bad key \n" ends up as "bad key". A 400 becomes Auth when its body
    // speaks of a grant or an app id, but keeps the "seed http 400" text; the 404 without such
    // words is a Protocol error. Failures that are not rejections pass their message through
    // unchanged.
    const std::vector<Case> cases = {
        {rejected(401, " bad key \n"), {Kind::Auth, "seed rejected the credentials: bad key"}},
        {rejected(403, "no"), {Kind::Auth, "seed rejected the credentials: no"}},
        {rejected(429, " slow down "), {Kind::RateLimited, "slow down"}},
        {rejected(502, "gateway"), {Kind::Network, "seed http 502: gateway"}},
        {rejected(400, "requested Grant not found"), {Kind::Auth, "seed http 400: requested Grant not found"}},
        {rejected(400, "invalid AppID"), {Kind::Auth, "seed http 400: invalid AppID"}},
        {rejected(404, "no such path"), {Kind::Protocol, "seed http 404: no such path"}},
        {F{.kind = F::Kind::Network, .message = "connect timed out after 10s", .status = 0, .body = {}},
         {Kind::Network, "connect timed out after 10s"}},
        {F{.kind = F::Kind::Setting, .message = "bad https_proxy setting", .status = 0, .body = {}},
         {Kind::Unsupported, "bad https_proxy setting"}},
    };
    for (const auto& c : cases) EXPECT_EQ(seed_connect_failure_error(c.failure), c.error) << c.error.message;
}

// The header name is matched without regard to case. A tab is allowed in the value, but a newline
// empties the whole result instead of being cut out.
TEST(SeedLogId, OnlyVisibleText) {
    net::UpgradeResponse r;
    EXPECT_EQ(seed_log_id(r), "");
    r.headers = {{"X-Tt-Logid", "2026\tabc"}};
    EXPECT_EQ(seed_log_id(r), "2026\tabc");
    r.headers = {{"x-tt-logid", "bad\nline"}};
    EXPECT_EQ(seed_log_id(r), "");
}

TEST(SeedStatus, ClassifiesByCodeThenWordsThenRange) {
    struct Case {
        std::int32_t code;
        std::string message;
        Kind kind;
    };
    // Known codes win over words: 45000081 is SessionEnded although its message says "quota".
    // Words win over the range and ignore case, as with code 1 and "Invalid Token". The range
    // comes last: 55000000 and 55099999 are Network, 55100000 is Protocol again, while 55000031
    // inside it has a meaning of its own.
    const std::vector<Case> cases = {
        {11100, "", Kind::Unsupported},           {45000001, "auth", Kind::Unsupported},
        {11302, "", Kind::RateLimited},           {55000031, "", Kind::RateLimited},
        {45000081, "quota", Kind::SessionEnded},  {11200, "", Kind::Auth},
        {1, "Invalid Token", Kind::Auth},         {1, "permission denied", Kind::Auth},
        {10000, "Quota exceeded", Kind::RateLimited}, {1, "Too Many sessions", Kind::RateLimited},
        {55000000, "internal error", Kind::Network},  {55099999, "", Kind::Network},
        {55100000, "", Kind::Protocol},           {-5, "odd", Kind::Protocol},
    };
    for (const auto& c : cases) {
        const auto e = classify_seed_error(c.code, c.message);
        EXPECT_EQ(e.kind, c.kind) << c.code << " " << c.message;
        EXPECT_EQ(e.message, fmt::format("seed status {}: {}", c.code, c.message));
    }
}

// The sources differ and the targets are absent, so nothing is merged and each term stands for
// itself in the corpus.
std::vector<GlossaryPair> distinct_pairs(std::size_t n) {
    std::vector<GlossaryPair> pairs;
    for (std::size_t i = 0; i < n; ++i) pairs.push_back({fmt::format("term{}", i), std::nullopt});
    return pairs;
}

TEST(SeedCorpus, EntriesHotWordsAndDrops) {
    // Glossary entries and hot words share room for 1000 items. 1200 pairs fill it with entries,
    // which leaves no hot words and 200 dropped.
    auto full = build_corpus(distinct_pairs(1200));
    ASSERT_TRUE(full.corpus);
    EXPECT_EQ(full.corpus->glossary.size(), 1000U);
    EXPECT_TRUE(full.corpus->hot_words.empty());
    EXPECT_EQ(full.dropped, 200U);

    // 600 entries leave room for 400 hot words, taken from the front of the list.
    auto mid = build_corpus(distinct_pairs(600));
    EXPECT_EQ(mid.corpus->hot_words.size(), 400U);
    EXPECT_EQ(mid.corpus->hot_words.front(), "term0");

    // Of these twelve pairs ten remain: term0 to term7, Kubernetes and blank. The repeated term3
    // and the pair with a blank source vanish without counting as dropped, since `dropped` counts
    // what the limit cut off.
    std::vector<GlossaryPair> pairs = distinct_pairs(8);
    pairs.push_back({"  term3 ", std::string("other")});  // same source: the first wins
    pairs.push_back({" Kubernetes ", std::string(" K8s ")});
    pairs.push_back({"   ", std::string("x")});
    // A blank target is treated like an absent one, so the term maps to itself.
    pairs.push_back({"blank", std::string("  ")});
    auto small = build_corpus(pairs);
    ASSERT_TRUE(small.corpus);
    EXPECT_EQ(small.dropped, 0U);
    EXPECT_EQ(small.corpus->glossary.size(), 10U);
    EXPECT_EQ(small.corpus->hot_words.size(), 10U);
    EXPECT_EQ(small.corpus->glossary.at("term3"), "term3");
    EXPECT_EQ(small.corpus->glossary.at("Kubernetes"), "K8s");
    EXPECT_EQ(small.corpus->glossary.at("blank"), "blank");

    // When no usable pair is left there is no corpus at all, rather than an empty one.
    auto none = build_corpus({{" ", std::nullopt}});
    EXPECT_FALSE(none.corpus);
    EXPECT_EQ(none.dropped, 0U);
}

}  // namespace
}  // namespace qx::providers::seed
