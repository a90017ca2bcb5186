// The account state's JSON form (the payload the windows receive) and the diagnostic
// texts that must never show a secret.

#include "qx/account/account_state.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace qx::account {
namespace {

// The name holds double quotes so that both the JSON form and the diagnostic text have to escape
// them. Every optional field has a value here, which makes this the sample for the non-null
// branches; the default AccountState{} covers the null ones.
AccountInfo sample_user() {
    return {.user_id = "u-1",
            .name = "Ada \"A\" Lovelace",
            .email = "ada@example.org",
            .avatar_url = "https://img.example.org/a.png",
            .sign_in_methods = {"google", "email"}};
}

// Each case compares the whole text, so the order of the keys counts, and an absent value must
// appear as null instead of being left out. Two members never become null: signInMethods is []
// when there are no methods, and thisRunOnly is false by default.
TEST(AccountStateTest, JsonHasAllSevenKeysInOrderWithNullsForAbsentValues) {
    struct Case {
        std::string what;
        AccountState state;
        std::string json;
    };
    // Members that a case does not name keep their defaults, so each expected text also pins those
    // defaults. The last case is signedIn with a null account: the writer prints each member as it
    // stands and does not check that status and account agree.
    const std::vector<Case> cases = {
        {"at creation", AccountState{},
         R"({"status":"loading","signedOutReason":null,"signIn":null,"signInError":null,"account":null,"refreshedAtMs":null,"thisRunOnly":false})"},
        {"waiting",
         AccountState{.status = AccountStatus::Waiting,
                      .sign_in = SignInProgress{"Q9W-1DF", "https://site.test/app/authorize?state=s&v=0.1.9",
                                                1700000600000}},
         R"({"status":"waiting","signedOutReason":null,"signIn":{"confirmationCode":"Q9W-1DF","url":"https://site.test/app/authorize?state=s&v=0.1.9","expiresAtMs":1700000600000},"signInError":null,"account":null,"refreshedAtMs":null,"thisRunOnly":false})"},
        {"signed in without email, avatar or methods",
         AccountState{.status = AccountStatus::SignedIn,
                      .account = AccountInfo{.user_id = "u-2", .name = "Bo"},
                      .refreshed_at_ms = 1700000000123},
         R"({"status":"signedIn","signedOutReason":null,"signIn":null,"signInError":null,"account":{"userId":"u-2","name":"Bo","email":null,"avatarUrl":null,"signInMethods":[]},"refreshedAtMs":1700000000123,"thisRunOnly":false})"},
        {"signed in with a full profile",
         AccountState{.status = AccountStatus::SignedIn, .account = sample_user(), .refreshed_at_ms = 5},
         R"({"status":"signedIn","signedOutReason":null,"signIn":null,"signInError":null,"account":{"userId":"u-1","name":"Ada \"A\" Lovelace","email":"ada@example.org","avatarUrl":"https://img.example.org/a.png","signInMethods":["google","email"]},"refreshedAtMs":5,"thisRunOnly":false})"},
        {"signed out, replaced, after an expired sign-in",
         AccountState{.status = AccountStatus::SignedOut,
                      .signed_out_reason = SignedOutReason::Replaced,
                      .sign_in_error = SignInError::Expired},
         R"({"status":"signedOut","signedOutReason":"replaced","signIn":null,"signInError":"expired","account":null,"refreshedAtMs":null,"thisRunOnly":false})"},
        {"signed in for this run only",
         AccountState{.status = AccountStatus::SignedIn, .this_run_only = true},
         R"({"status":"signedIn","signedOutReason":null,"signIn":null,"signInError":null,"account":null,"refreshedAtMs":null,"thisRunOnly":true})"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the trace then names the case that
    // failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_json_text(c.state), c.json);
    }
}

// These words are part of the payload, so renaming an enumerator in C++ must not change its word.
// Nothing here walks the enumerations: a new enumerator needs its own line to be covered.
TEST(AccountStateTest, EveryEnumerationHasItsWord) {
    EXPECT_EQ(json_word(AccountStatus::Loading), "loading");
    EXPECT_EQ(json_word(AccountStatus::SignedOut), "signedOut");
    EXPECT_EQ(json_word(AccountStatus::Waiting), "waiting");
    EXPECT_EQ(json_word(AccountStatus::SignedIn), "signedIn");
    EXPECT_EQ(json_word(SignedOutReason::UserSignedOut), "userSignedOut");
    EXPECT_EQ(json_word(SignedOutReason::Replaced), "replaced");
    EXPECT_EQ(json_word(SignedOutReason::Revoked), "revoked");
    EXPECT_EQ(json_word(SignInError::Expired), "expired");
    EXPECT_EQ(json_word(SignInError::Cancelled), "cancelled");
    EXPECT_EQ(json_word(SignInError::Network), "network");
    EXPECT_EQ(json_word(SignInError::Server), "server");
}

// The sign-in URL is replaced as a whole, because its query carries the state value. The
// confirmation code, the user id and the email address do stay readable in this text.
TEST(AccountStateTest, DiagnosticTextShowsTheStateButNotTheSignInUrl) {
    const AccountState state{.status = AccountStatus::Waiting,
                             .signed_out_reason = SignedOutReason::Revoked,
                             .sign_in = SignInProgress{"ABC-DEF", "https://site.test/app/authorize?state=STATE123",
                                                       42},
                             .sign_in_error = SignInError::Network,
                             .account = sample_user(),
                             .refreshed_at_ms = 7};
    // Strings are printed quoted and escaped: the name Ada "A" Lovelace comes out as "Ada \"A\"
    // Lovelace", which takes a triple backslash before each inner quote in this literal. Present
    // optionals are wrapped in Some(...).
    EXPECT_EQ(describe(state),
              "AccountState { status: Waiting, signed_out_reason: Some(Revoked), sign_in: Some(SignInProgress { "
              "confirmation_code: \"ABC-DEF\", url: <redacted>, expires_at_ms: 42 }), sign_in_error: Some(Network), "
              "account: Some(AccountInfo { user_id: \"u-1\", name: \"Ada \\\"A\\\" Lovelace\", email: "
              "Some(\"ada@example.org\"), avatar_url: Some(\"https://img.example.org/a.png\"), sign_in_methods: "
              "[\"google\", \"email\"] }), refreshed_at_ms: Some(7), this_run_only: false }");
    EXPECT_EQ(describe(AccountState{}),
              "AccountState { status: Loading, signed_out_reason: None, sign_in: None, sign_in_error: None, "
              "account: None, refreshed_at_ms: None, this_run_only: false }");
}

// AccountTest supplies make_account, which builds the service under test for a given site.
class AccountDescribeTest : public testing::AccountTest {};

TEST_F(AccountDescribeTest, TheServicesTextNeverHoldsTheTokenProofKeyOrStateValue) {
    // The object is const although its token, pending sign-in and state are changed through it
    // below. Those setters are const members, so const does not mean that an Account stays as it
    // was.
    const Account account = make_account("https://site.test");
    EXPECT_EQ(account.describe(),
              "Account { inner: Inner { site: \"https://site.test\", state: AccountState { status: Loading, "
              "signed_out_reason: None, sign_in: None, sign_in_error: None, account: None, refreshed_at_ms: None, "
              "this_run_only: false }, "
              "pending: None, token: <none> } }");

    // Each secret has its own text, so a failure names the one that leaked. STATE-SECRET is
    // planted twice, in the pending sign-in and in the query of the URL, and has to be hidden in
    // both places.
    account.set_token(Secret("TOKEN-SECRET"));
    account.set_pending(PendingSignIn{Secret("VERIFIER-SECRET"), Secret("STATE-SECRET"), 1700000600000});
    // publish hands the state to the callback, which edits it in place; members it does not touch
    // keep their values.
    account.publish([](AccountState& s) {
        s.status = AccountStatus::Waiting;
        s.sign_in = SignInProgress{"ABC-DEF", "https://site.test/app/authorize?state=STATE-SECRET", 1700000600000};
    });
    const std::string text = account.describe();
    for (const char* secret : {"TOKEN-SECRET", "VERIFIER-SECRET", "STATE-SECRET"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    // The search for secrets would also succeed on an empty text. These checks make sure that the
    // pending sign-in, the token's placeholder and the confirmation code were really printed.
    EXPECT_NE(text.find("pending: Some(Pending { verifier: <redacted>, state: <redacted>, expires_at_ms: "
                        "1700000600000 })"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("token: <redacted> } }"), std::string::npos) << text;
    EXPECT_NE(text.find("confirmation_code: \"ABC-DEF\""), std::string::npos) << text;
}

}  // namespace
}  // namespace qx::account
