// The product server's API client against a fake server on 127.0.0.1: how requests are
// built and how every kind of reply is classified.

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::account {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeHttpServer;
using qx::testing::HttpReply;
using testing::closed_port;
using Result = std::expected<nlohmann::json, ApiError>;

// An HTTP date ("Tue, 14 Nov 2023 22:13:30 GMT") of a Unix time in seconds.
std::string http_date(std::int64_t unix_seconds) {
    // Sunday comes first because weekday::c_encoding() counts from 0 for Sunday. The names are
    // spelled out since an HTTP date uses English names whatever the locale.
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The time is split into a calendar day and the rest of that day. For 1700000010, floor gives
    // day 19675, which is Tuesday 14 November 2023, and the remaining 80010 seconds are 22:13:30.
    // ymd.month() counts from 1, hence the minus one when kMonths is indexed.
    const std::chrono::sys_seconds t{std::chrono::seconds(unix_seconds)};
    const auto days = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{t - days};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[std::chrono::weekday(days).c_encoding()],
                       static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

// `text` `n` times over.
std::string repeat(std::string_view text, std::size_t n) {
    // std::string(n, c) can only repeat a single byte, while the cases below need a two-byte UTF-8
    // character repeated whole.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
}

// A reply record whose reader insists on a string "id".
struct IdReply {
    std::string id;
    // The order of the checks matters: on a const nlohmann::json, operator[] with an absent key is
    // undefined behaviour, so contains has to come first, and is_object before it. The error text
    // describes the failure; the caller of get_json<IdReply> sees a decode error instead of a
    // record.
    static std::expected<IdReply, std::string> from_json(const nlohmann::json& j) {
        if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return std::unexpected("missing field `id`");
        return IdReply{j["id"].get<std::string>()};
    }
};

// Ties an Account to a fake server, so that a test can set a reply, make the call and then look at
// what really arrived. Tests that need another site, such as the TLS one, call make_account
// themselves.
class ApiClientTest : public testing::AccountTest {
protected:
    // The site is the fake server's own address.
    Account account() { return make_account(server.url("")); }

    // Drives the request to its end and returns the untyped JSON or the error. Tests that must act
    // while a request is open use start instead.
    Result get(const Account& a, std::string path = "/api/v1/me") { return run(a.get_json(std::move(path))); }

    // GoogleTest builds a new fixture object for each test, so the recorded requests start empty.
    // The checks on requests().size() rely on that.
    FakeHttpServer server;
};

// The three requests run one after another, each to its end, so their places in the server's
// record are fixed: 0 is the GET, 1 the POST and 2 the PUT. The headers and bodies are checked
// together at the end.
TEST_F(ApiClientTest, RequestsGoToTheSitePathWithJsonBodiesAndTheCurrentToken) {
    server.route("GET", "/api/v1/me", HttpReply::json(200, R"({"userId":"u1"})"));
    server.route("POST", "/api/v1/app/meter/sessions", HttpReply::json(201, R"({"id":"s1"})"));
    server.route("PUT", "/api/v1/app/meetings/m1", HttpReply::json(200, " {\"ok\":true}\r\n\t"));
    const Account a = account();

    // Without a token: no Authorization at all.
    auto me = get(a);
    ASSERT_TRUE(me.has_value()) << describe(me.error());
    EXPECT_EQ((*me)["userId"], "u1");

    a.set_token(Secret("tok-1"));
    // zeta is put in first so that the check of the body below can tell sorted keys from keys in
    // order of insertion.
    nlohmann::json body = {{"zeta", 1}, {"alpha", "b"}};
    auto created = run(a.post_json("/api/v1/app/meter/sessions", body));  // 201 is a success
    ASSERT_TRUE(created.has_value()) << describe(created.error());
    EXPECT_EQ((*created)["id"], "s1");

    a.set_token(Secret("tok-2"));  // the next request carries the new token
    auto put = run(a.put_json("/api/v1/app/meetings/m1", nlohmann::json::object()));
    ASSERT_TRUE(put.has_value()) << describe(put.error());  // white space around the value is fine

    const auto requests = server.requests();
    // This has to be an ASSERT: the lines below index the list, and with fewer than three requests
    // they would read past its end.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/me");
    EXPECT_EQ(requests[0].header("authorization"), nullptr);
    EXPECT_EQ(requests[0].body, "");
    ASSERT_NE(requests[0].header("user-agent"), nullptr);
    EXPECT_EQ(*requests[0].header("user-agent"), "Orvandelle/0.1.9 (Linux)");

    EXPECT_EQ(requests[1].method, "POST");
    // header returns a pointer that is null when the header is absent, so it is checked before it
    // is dereferenced.
    ASSERT_NE(requests[1].header("authorization"), nullptr);
    EXPECT_EQ(*requests[1].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[1].body, R"({"alpha":"b","zeta":1})");  // compact, keys in byte order
    ASSERT_NE(requests[1].header("content-type"), nullptr);
    EXPECT_EQ(*requests[1].header("content-type"), "application/json");

    EXPECT_EQ(requests[2].method, "PUT");
    EXPECT_EQ(*requests[2].header("authorization"), "Bearer tok-2");
    EXPECT_EQ(requests[2].body, "{}");
}

// Three rules meet here: a 401 is always a sign-out, other statuses outside success become a
// server error with that status, and a body that cannot be read leaves the code empty without
// hiding the status. The comparison covers the whole error, including the delay from Retry-After.
TEST_F(ApiClientTest, RepliesOutsideSuccessAreClassified) {
    struct Case {
        std::string what;
        HttpReply reply;
        ApiError expected;
    };
    // Only the exact code session_replaced sets the replaced flag; another case or a trailing
    // space leaves it false. A Retry-After that cannot be read drops the delay but keeps the code,
    // and text after the envelope drops the code. The limit of 64 counts characters, not bytes: 70
    // two-byte characters are 140 bytes, of which 64 characters, or 128 bytes, remain.
    const std::vector<Case> cases = {
        {"401 without a body", HttpReply::text(401, ""), ApiError::signed_out(false)},
        {"401 replaced", HttpReply::json(401, R"({"error":{"code":"session_replaced"}})"), ApiError::signed_out(true)},
        {"401 other case", HttpReply::json(401, R"({"error":{"code":"Session_Replaced"}})"),
         ApiError::signed_out(false)},
        {"401 trailing space", HttpReply::json(401, R"({"error":{"code":"session_replaced "}})"),
         ApiError::signed_out(false)},
        {"401 not JSON", HttpReply::html(401, "<h1>session_replaced</h1>"), ApiError::signed_out(false)},
        {"401 drops Retry-After", HttpReply::json(401, R"({"error":{"code":"expired"}})").header("Retry-After", "5"),
         ApiError::signed_out(false)},
        {"503 envelope and Retry-After",
         HttpReply::json(503, R"({"error":{"code":"no_transcript","message":"later","details":[1]}})")
             .header("Retry-After", "120"),
         ApiError::server(503, "no_transcript", 120s)},
        {"500 HTML", HttpReply::html(500, "<html>oops</html>").header("Retry-After", "30"),
         ApiError::server(500, "", 30s)},
        {"404 empty", HttpReply::text(404, ""), ApiError::server(404, "")},
        {"400 code not a string", HttpReply::json(400, R"({"error":{"code":7}})"), ApiError::server(400, "")},
        {"400 no error object", HttpReply::json(400, R"({"code":"bad"})"), ApiError::server(400, "")},
        {"400 envelope then more", HttpReply::json(400, R"({"error":{"code":"bad"}} {})"), ApiError::server(400, "")},
        {"429 Retry-After with a non-ASCII byte",
         HttpReply::json(429, R"({"error":{"code":"rate_limited"}})").header("Retry-After", "12\xC3\xA9"),
         ApiError::server(429, "rate_limited")},
        {"429 Retry-After that does not read", HttpReply::json(429, "{}").header("Retry-After", "soon"),
         ApiError::server(429, "")},
        {"302 reaches the caller", HttpReply::text(302, "").header("Location", "/elsewhere"), ApiError::server(302, "")},
        // The server's code is kept to 64 characters, cut between characters.
        {"503 long code", HttpReply::json(503, R"({"error":{"code":")" + std::string(10'000, 'c') + R"("}})"),
         ApiError::server(503, std::string(64, 'c'))},
        {"400 long code of two-byte characters",
         HttpReply::json(400, R"({"error":{"code":")" + repeat("\xC3\xA9", 70) + R"("}})"),
         ApiError::server(400, repeat("\xC3\xA9", 64))},
    };
    const Account a = account();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Setting the same route again replaces the reply of the case before, so one Account can
        // serve the whole table.
        server.route("GET", "/api/v1/me", c.reply);
        auto r = get(a);
        // Reading error() from a result that holds a value is undefined behaviour, so the test
        // stops here if the request succeeded.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected) << describe(r.error());
    }
}

// A success status with an unusable body is reported as a server error, not as a network failure.
// It keeps the status that came, and its code begins with "decode: ", which sets it apart from
// codes sent by the server.
TEST_F(ApiClientTest, SuccessfulRepliesThatAreNotTheExpectedJsonAreDecodeErrors) {
    struct Case {
        std::string what;
        HttpReply reply;
        std::uint16_t status;
    };
    // The body must be exactly one JSON value of the expected shape, so an empty 204 fails as
    // well. The duplicate key needs a check of its own in the client, because nlohmann's default
    // parsing accepts it and keeps just one of the values.
    const std::vector<Case> cases = {
        {"not JSON", HttpReply::html(200, "<html></html>"), 200},
        {"two values", HttpReply::json(200, R"({"id":"a"} {"id":"b"})"), 200},
        {"204 without a body", HttpReply::text(204, ""), 204},
        {"a duplicate key", HttpReply::json(200, R"({"id":"a","id":"b"})"), 200},
        {"the wrong record", HttpReply::json(201, R"({"name":"x"})"), 201},
    };
    const Account a = account();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("GET", "/api/v1/x", c.reply);
        auto r = run(a.get_json<IdReply>("/api/v1/x"));
        ASSERT_FALSE(r.has_value());
        const auto* e = std::get_if<ApiError::Server>(&r.error().value);
        ASSERT_NE(e, nullptr) << describe(r.error());
        EXPECT_EQ(e->status, c.status);
        EXPECT_TRUE(e->code.starts_with("decode: ")) << e->code;
        // Something has to follow the prefix, so that the reason for the failure is not lost.
        EXPECT_GT(e->code.size(), std::string("decode: ").size());
        EXPECT_EQ(e->retry_after, std::nullopt);
    }
    // The description of a decoding failure quotes the reply: kept to 500 characters.
    server.route("GET", "/api/v1/x", HttpReply::json(200, R"({"id":")" + std::string(100'000, 'q')));
    auto unterminated = run(a.get_json<IdReply>("/api/v1/x"));
    ASSERT_FALSE(unterminated.has_value());
    const auto* cut = std::get_if<ApiError::Server>(&unterminated.error().value);
    ASSERT_NE(cut, nullptr) << describe(unterminated.error());
    EXPECT_TRUE(cut->code.starts_with("decode: ")) << cut->code;
    // size() counts bytes, which is the same as characters here because the reply is plain ASCII.
    // The reply is over 100,000 bytes long, so an uncut quotation would fail at once.
    EXPECT_LE(cut->code.size(), std::string("decode: ").size() + 500);

    server.route("GET", "/api/v1/x", HttpReply::json(200, R"({"id":"ok","extra":[1,2]})"));
    auto ok = run(a.get_json<IdReply>("/api/v1/x"));  // unknown keys are ignored
    ASSERT_TRUE(ok.has_value()) << describe(ok.error());
    EXPECT_EQ(ok->id, "ok");
}

TEST_F(ApiClientTest, RetryAfterIsReadAsSecondsOrADateAndCapped) {
    // The dates in the table are built from the fixture's clock, the same one the client measures
    // them against. The division drops the milliseconds, since an HTTP date holds whole seconds.
    const std::int64_t now_s = clock.unix_ms() / 1000;
    struct Case {
        std::string header;
        std::optional<std::chrono::nanoseconds> expected;
    };
    // Both forms are capped at 3600 seconds: "7200" and a date 7200 seconds ahead give the same
    // delay. A date in the past means no wait, 0s, while a negative number is unreadable and gives
    // no delay at all. The twenty-digit number does not fit in 64 bits and counts as unreadable
    // too, so it is not capped to an hour.
    const std::vector<Case> cases = {
        {"120", 120s},
        {"7200", 3600s},
        {"  45  ", 45s},
        {"+5", 5s},
        {"0", 0s},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"tomorrow", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {http_date(now_s + 10), 10s},
        {http_date(now_s - 10), 0s},
        {http_date(now_s + 7200), 3600s},
    };
    const Account a = account();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        server.route("GET", "/api/v1/me",
                     HttpReply::json(503, R"({"error":{"code":"busy"}})").header("Retry-After", c.header));
        auto r = get(a);
        ASSERT_FALSE(r.has_value());
        // An expected value of nullopt differs from 0s: the first means that no usable delay was
        // given, the second that the wait is already over.
        EXPECT_EQ(r.error(), ApiError::server(503, "busy", c.expected)) << describe(r.error());
    }
}

// Whatever keeps a reply from arriving ends in the same variant, ApiError::Network, so a caller
// need not tell the causes apart.
TEST_F(ApiClientTest, RequestsThatGetNoReplyAreNetworkFailures) {
    // No HTTP client: nothing is sent.
    const Account without = make_account(server.url(""), /*with_client=*/false);
    without.set_token(Secret("tok"));
    EXPECT_EQ(get(without), Result(std::unexpected(ApiError::network("no http client (tls setup failed)"))));
    EXPECT_EQ(run(without.post_json("/api/v1/x", {{"a", 1}})).error(),
              ApiError::network("no http client (tls setup failed)"));
    // The server is running at that very address, so an empty record shows that the client gave up
    // before connecting.
    EXPECT_TRUE(server.requests().empty());

    // A token a header cannot carry: the request is never sent, the token never shown.
    const Account a = account();
    // A line break would end the Authorization header and turn the rest of the token into a header
    // of its own. Such a request must fail while it is being built.
    a.set_token(Secret("tok\nInjected: yes"));
    auto bad = get(a);
    ASSERT_FALSE(bad.has_value());
    const auto* net = std::get_if<ApiError::Network>(&bad.error().value);
    ASSERT_NE(net, nullptr) << describe(bad.error());
    EXPECT_EQ(describe(bad.error()).find("tok"), std::string::npos);
    // This account points at the same server as the one before it, and the record must still be
    // empty after both.
    EXPECT_TRUE(server.requests().empty());

    // Nobody listening.
    const Account nowhere = make_account(fmt::format("http://127.0.0.1:{}", closed_port()));
    auto refused = get(nowhere);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(std::get_if<ApiError::Network>(&refused.error().value), nullptr) << describe(refused.error());

    // A reply that breaks off in the middle of its body: the HTTP client answers only
    // with a whole reply, so this is a transfer failure like any other.
    server.route("GET", "/api/v1/me", HttpReply::json(200, R"({"userId":"u1","name":"long"})").drop_in_body(5));
    auto cut = get(account());
    ASSERT_FALSE(cut.has_value());
    ASSERT_NE(std::get_if<ApiError::Network>(&cut.error().value), nullptr) << describe(cut.error());
}

// A reply type that may be as long as a summary document.
struct LongReply {
    // 4u << 20 is 4,194,304 bytes. Declaring this member lets a reply type raise its own limit; a
    // type without it, such as IdReply, is held to kMaxServerReplyBytes.
    static constexpr std::uint64_t kMaxReplyBytes = 4u << 20;
    static std::expected<LongReply, std::string> from_json(const nlohmann::json&) { return LongReply{}; }
};

// The limit applies to the body whatever the status is: an oversized 503 is a network failure and
// not a server error, because its body is never read to the end.
TEST_F(ApiClientTest, AReplyOverTheServerLimitFailsLikeABrokenTransfer) {
    // Over TLS, as from the real server; valid JSON, so only its size is wrong.
    FakeHttpServer secure(qx::testing::TestCa::shared().localhost());
    // Builds a JSON object of exactly total bytes. The opening {"pad":" takes 8 and the closing
    // quote and brace take 2, so total - 10 letters fill the rest, the number checked below. total
    // must be at least 10, or the unsigned subtraction wraps around.
    const auto padded = [](std::size_t total) {
        const std::string head = R"({"pad":")";
        return head + std::string(total - head.size() - 2, 'p') + "\"}";
    };
    const std::size_t limit = kMaxServerReplyBytes;
    secure.route("GET", "/api/v1/me", HttpReply::json(200, padded(limit + 1)));
    // A chunked reply carries no Content-Length, so its size shows only while it is being read.
    // The limit therefore has to be kept during reading and not just against the header.
    secure.route("GET", "/api/v1/chunked", HttpReply::json(200, padded(limit + 1)).chunked());
    secure.route("GET", "/api/v1/error", HttpReply::json(503, padded(limit + 1)));
    // The limit itself is still allowed: this body is one byte shorter than the ones that fail.
    secure.route("GET", "/api/v1/exact", HttpReply::json(200, padded(limit)));
    secure.route("GET", "/api/v1/summary", HttpReply::json(200, padded(2 * limit)));
    const Account a = make_account(secure.url(""));
    a.set_token(Secret("tok"));

    for (const char* path : {"/api/v1/me", "/api/v1/chunked", "/api/v1/error"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(a, path), Result(std::unexpected(ApiError::network("reply body too large"))));
    }
    auto exact = get(a, "/api/v1/exact");
    ASSERT_TRUE(exact.has_value()) << describe(exact.error());
    EXPECT_EQ((*exact)["pad"].get<std::string>().size(), limit - 10);
    // Only a reply that can be that long is read that long.
    EXPECT_TRUE(run(a.get_json<LongReply>("/api/v1/summary")).has_value());
    // The same route and the same body that LongReply has just accepted fail here, so the limit
    // follows the reply type and not the path.
    EXPECT_EQ(run(a.get_json<IdReply>("/api/v1/summary")).error(), ApiError::network("reply body too large"));
}

// The fifteen seconds pass on the fixture's clock, not in real time. The request must have reached
// the server before the clock moves, and the short pump after that lets the client settle into
// waiting for the reply. At 14 seconds it must still be open; one more second ends it.
TEST_F(ApiClientTest, AReplyThatNeverComesTimesOutAfterFifteenSeconds) {
    server.route("GET", "/api/v1/me", HttpReply::silent());
    const Account a = account();
    auto pending = start(a.get_json("/api/v1/me"));
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
    pump_for(20ms);
    clock.advance(ioc, 14s);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1s);
    pump_until([&] { return pending->done; });
    // The result of the last pump_until is not looked at. If the request never ended, there is no
    // value and the test stops here.
    ASSERT_TRUE(pending->value.has_value());
    ASSERT_FALSE(pending->value->has_value());
    const auto* net = std::get_if<ApiError::Network>(&pending->value->error().value);
    ASSERT_NE(net, nullptr) << describe(pending->value->error());
}

// The reply is held back for 50 ms, so the token is cleared while the request is still open.
// Waiting until the server has recorded the request makes sure that the change comes after
// sending.
TEST_F(ApiClientTest, ARequestKeepsTheTokenItWasBuiltWith) {
    server.route("GET", "/api/v1/me", HttpReply::json(200, "{}").after(50ms));
    const Account a = account();
    a.set_token(Secret("first"));
    auto pending = start(a.get_json("/api/v1/me"));
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
    a.set_token(std::nullopt);
    pump_until([&] { return pending->done; });
    EXPECT_EQ(*server.requests().at(0).header("authorization"), "Bearer first");
}

}  // namespace
}  // namespace qx::account
