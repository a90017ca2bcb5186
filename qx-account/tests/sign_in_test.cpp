// Starting a browser sign-in: the proof key, state value and confirmation code, the
// authorize page's address, and the attempt's life (reopen, cancel, expiry on the
// virtual clock).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "qx/account/sign_in.hpp"
#include "qx/base64.hpp"
#include "qx/json.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/sha256.hpp"

namespace qx::account {
namespace {

using namespace std::chrono_literals;

// The size and alphabet checks hold for every draw, while the freshness check needs two draws of
// the same length to compare.
TEST(SignInKeys, RandomTextsHaveTheirLengthsAndDecodeToFreshBytes) {
    struct Case {
        std::size_t bytes;
        // Without padding, the text has one character for each started group of six bits: 1 byte
        // is 8 bits and takes 2 characters, 2 bytes are 16 bits and take 3, and 48 bytes are 384
        // bits and take exactly 64.
        std::size_t chars;
    };
    // The proof key, the state value, and more than one call of the entropy source.
    for (const Case c : {Case{48, 64}, Case{24, 32}, Case{1, 2}, Case{2, 3}, Case{600, 800}}) {
        SCOPED_TRACE(c.bytes);
        const auto a = random_base64url(c.bytes);
        const auto b = random_base64url(c.bytes);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), c.chars);
        EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const auto decoded = base64::decode_url(*a);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), c.bytes);
        // Two draws of a single byte are equal once in 256 runs, so comparing the short cases
        // would make the test fail at random.
        if (c.bytes >= 24) {
            EXPECT_NE(*a, *b);
        }
    }
}

TEST(SignInKeys, ChallengeIsTheUnpaddedBase64urlDigestOfTheVerifier) {
    // 43 + 2 + 19 gives 64 characters, the length a real verifier has, and the middle pair covers
    // the two symbols that base64url has in place of + and /.
    const std::string verifier = std::string(43, 'A') + "-_" + std::string(19, 'z');
    EXPECT_EQ(pkce_challenge(verifier), "WiuES3aW6rdjwJUBGcj88dCwIsS3mwtG8MMXorhS0SA");
    const auto random = random_base64url(48);
    ASSERT_TRUE(random);
    const std::string challenge = pkce_challenge(*random);
    // A SHA-256 digest is 32 bytes, or 256 bits, which fill 42 characters and part of a 43rd;
    // padding would make it 44.
    EXPECT_EQ(challenge.size(), 43U);
    // The digest is taken over the verifier's text as it is sent, not over the 48 bytes it decodes
    // to.
    EXPECT_EQ(challenge, base64::encode_url(Sha256::digest(*random)));
}

TEST(SignInKeys, ConfirmationCodeTakesTheDigestsFirstThirtyBitsInCrockfordBase32) {
    // The SHA-256 of "abc" begins ba 78 16 bf. Its first thirty bits in groups of five are 23, 9,
    // 28, 1, 13 and 15, which Crockford's alphabet writes as Q, 9, W, 1, D and F, with a hyphen
    // after the third.
    EXPECT_EQ(derive_confirmation_code("abc"), "Q9W-1DF");
    // One code shows at most six of the 32 symbols, so many random states are needed for a wrong
    // alphabet to show up.
    for (int i = 0; i < 200; ++i) {
        const auto state = random_base64url(24);
        ASSERT_TRUE(state);
        const std::string code = derive_confirmation_code(*state);
        ASSERT_EQ(code.size(), 7U);
        EXPECT_EQ(code[3], '-');
        EXPECT_EQ(code.find_first_of("ILOUilou"), std::string::npos) << code;
    }
}

TEST(SignInKeys, FormEncodingKeepsUnreservedCharactersAndWritesSpaceAsPlus) {
    // A literal plus must become %2B, since a bare plus stands for a space. The tilde is escaped
    // and the asterisk kept, as in HTML form encoding but unlike plain URI escaping, and é is
    // escaped as its two UTF-8 bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MacBook Pro", "MacBook+Pro"},
        {"Debian GNU/Linux 12 (bookworm)", "Debian+GNU%2FLinux+12+%28bookworm%29"},
        {"a*b-c.d_e~f", "a*b-c.d_e%7Ef"},
        {"x=1&y=+%", "x%3D1%26y%3D%2B%25"},
        {"é", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(form_encode(text), encoded) << text;
}

TEST(SignInKeys, AuthorizeUrlPutsTheLocaleBeforeThePageAndThePairsInOrder) {
    // English adds no path segment, whereas zh-CN below adds one in lower case.
    const auto en = authorize_url("https://orvandelle.app", "en", "CH", "ST", "ThinkPad X1", "Debian 12", "0.1.9");
    ASSERT_TRUE(en);
    EXPECT_EQ(*en, "https://orvandelle.app/app/authorize?challenge=CH&state=ST&device=ThinkPad+X1&os=Debian+12&v=0.1.9");
    const auto zh = authorize_url("https://orvandelle.app", "zh-CN", "c", "s", "d", "o", "0.1.9");
    ASSERT_TRUE(zh);
    EXPECT_EQ(*zh, "https://orvandelle.app/zh-cn/app/authorize?challenge=c&state=s&device=d&os=o&v=0.1.9");

    // No scheme, a space in the host, and an empty text: each has to come back as an error with
    // the same prefix, not as a broken address.
    for (const std::string_view site : {"not a url", "https://exa mple.com", ""}) {
        const auto bad = authorize_url(site, "en", "c", "s", "d", "o", "v");
        ASSERT_FALSE(bad) << site;
        EXPECT_TRUE(bad.error().starts_with("site url: ")) << bad.error();
    }
}

class SignInTest : public testing::AccountTest {};

TEST_F(SignInTest, StartingOpensTheAuthorizePageAndWaitsWithTheProgress) {
    const Account account = make_account("https://site.test");
    const auto started = account.start_sign_in("zh-CN");
    ASSERT_TRUE(started) << started.error();

    ASSERT_TRUE(started->sign_in);
    const SignInProgress& progress = *started->sign_in;
    EXPECT_EQ(started->status, AccountStatus::Waiting);
    // Exact equality works because the virtual clock moves only when a test advances it; 600'000
    // ms is ten minutes.
    EXPECT_EQ(progress.expires_at_ms, clock.unix_ms() + 600'000);
    ASSERT_EQ(opener->urls(), std::vector<std::string>{progress.url});
    EXPECT_TRUE(progress.url.starts_with("https://site.test/zh-cn/app/authorize?challenge=")) << progress.url;
    // The version is written out, so this line has to change together with the product version.
    EXPECT_TRUE(progress.url.ends_with("&v=0.1.9")) << progress.url;

    const auto pending = account.pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->verifier.expose().size(), 64U);
    EXPECT_EQ(pending->state.expose().size(), 32U);
    EXPECT_EQ(pending->expires_at_ms, progress.expires_at_ms);
    // The page carries this attempt's challenge and state; the code matches the state.
    EXPECT_NE(progress.url.find("challenge=" + pkce_challenge(pending->verifier.expose()) + "&state=" +
                                pending->state.expose() + "&device="),
              std::string::npos);
    EXPECT_EQ(progress.confirmation_code, derive_confirmation_code(pending->state.expose()));
    EXPECT_EQ(windows->named("account:changed").back(), to_json_text(*started));
}

TEST_F(SignInTest, SignInWhileWaitingOpensTheSamePageAgainAndStartsNothing) {
    const Account account = make_account();
    const auto first = account.sign_in("en");
    ASSERT_TRUE(first);
    // Taken before the second call, so the comparison below shows that verifier and state were
    // both kept. With fresh ones, a redirect from the page already open would no longer match the
    // attempt.
    const auto pending = account.pending();
    const auto again = account.sign_in("en");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(account.pending(), pending);
    ASSERT_EQ(opener->urls().size(), 2U);
    EXPECT_EQ(opener->urls()[1], first->sign_in->url);

    // Waiting without a progress (a code exchange under way) opens nothing.
    account.publish([](AccountState& s) { s.sign_in.reset(); });
    ASSERT_TRUE(account.sign_in("en"));
    EXPECT_EQ(opener->urls().size(), 2U);
}

TEST_F(SignInTest, ABrowserThatCannotOpenLeavesTheAttemptWaiting) {
    // The refusal must be set before the start, which is when the page is opened. The start still
    // succeeds.
    opener->refuse("no default browser");
    const Account account = make_account();
    const auto started = account.start_sign_in("en");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, AccountStatus::Waiting);
    EXPECT_TRUE(account.pending());
}

TEST_F(SignInTest, AnUnusableSiteFailsAndChangesNothing) {
    const Account account = make_account("::not a site::");
    const auto started = account.start_sign_in("en");
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("site url: "));
    // Equality with a default state shows that no waiting status or progress was left behind by
    // the failed start.
    EXPECT_EQ(account.get_account(), AccountState{});
    EXPECT_FALSE(account.pending());
    EXPECT_TRUE(opener->urls().empty());
}

TEST_F(SignInTest, CancellingDropsTheAttemptAndClearsProgressAndError) {
    const Account account = make_account();
    ASSERT_TRUE(account.start_sign_in("en"));
    const AccountState cancelled = account.cancel_sign_in();
    EXPECT_EQ(cancelled.status, AccountStatus::SignedOut);
    EXPECT_FALSE(cancelled.sign_in);
    EXPECT_FALSE(account.pending());

    // Signed in with a stale error: the status stays, the error goes.
    account.publish([](AccountState& s) {
        s.status = AccountStatus::SignedIn;
        s.sign_in_error = SignInError::Network;
    });
    const AccountState after = account.cancel_sign_in();
    EXPECT_EQ(after.status, AccountStatus::SignedIn);
    EXPECT_FALSE(after.sign_in_error);
}

TEST_F(SignInTest, CancellingASecondSignInLeavesTheUserSignedIn) {
    const Account account = make_account();
    // Waiting replaces the SignedIn status, so after a cancel the held token is what tells this
    // case from the signed-out one in the test above.
    account.set_token(Secret("signed-in-token"));
    account.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
    ASSERT_TRUE(account.sign_in("en"));
    ASSERT_EQ(account.get_account().status, AccountStatus::Waiting);

    const AccountState cancelled = account.cancel_sign_in();
    EXPECT_EQ(cancelled.status, AccountStatus::SignedIn);
    EXPECT_FALSE(cancelled.sign_in);
    EXPECT_FALSE(account.pending());
    EXPECT_EQ(account.get_account(), cancelled);
    EXPECT_TRUE(account.token());
}

TEST_F(SignInTest, AnAttemptExpiresAfterSixHundredSeconds) {
    // Signed out, it ends signed out; started while signed in (the token held), the user
    // stays signed in.
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in);
        const Account account = make_account();
        if (signed_in) {
            account.set_token(Secret("signed-in-token"));
            account.publish([](AccountState& s) { s.status = AccountStatus::SignedIn; });
        }
        ASSERT_TRUE(account.start_sign_in("en"));
        // Lets the queued work run, so that the expiry wait is under way before the clock moves.
        rt::run_until_idle(ioc);
        clock.advance(ioc, 599s);
        EXPECT_EQ(account.get_account().status, AccountStatus::Waiting);
        // Reaches 600 seconds exactly: the attempt ends at the limit itself, not one step after
        // it. The clock is shared by both passes and is not reset, so the second pass starts 600
        // seconds later than the first.
        clock.advance(ioc, 1s);
        const AccountState expired = account.get_account();
        EXPECT_EQ(expired.status, signed_in ? AccountStatus::SignedIn : AccountStatus::SignedOut);
        EXPECT_FALSE(expired.sign_in);
        EXPECT_EQ(expired.sign_in_error, SignInError::Expired);
        EXPECT_FALSE(account.pending());
        EXPECT_EQ(account.token().has_value(), signed_in);
    }
}

TEST_F(SignInTest, TheExpiryOfAReplacedAttemptChangesNothing) {
    const Account account = make_account();
    ASSERT_TRUE(account.start_sign_in("en"));
    rt::run_until_idle(ioc);
    clock.advance(ioc, 100s);
    account.cancel_sign_in();
    const auto second = account.start_sign_in("en");
    ASSERT_TRUE(second);
    rt::run_until_idle(ioc);
    // Counted from the first start, the second attempt began at 100 s and ends at 700 s; the clock
    // now reads 600 s. An expiry that did not tell attempts apart would end the second one here.
    clock.advance(ioc, 500s);  // the first attempt's time is up
    EXPECT_EQ(account.get_account(), *second);
    EXPECT_TRUE(account.pending());
    clock.advance(ioc, 100s);  // the second's
    EXPECT_EQ(account.get_account().sign_in_error, SignInError::Expired);
}

}  // namespace
}  // namespace qx::account
