// The development server as the application meets it: the browser sign-in with its
// proof key, the authorized API, metered sessions with credentials per stream, and the
// live-translation service answering audio in the session's languages.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "dev_client.hpp"
#include "qx/base64.hpp"
#include "qx/devserver/dev_server.hpp"
#include "qx/sha256.hpp"

namespace qx::devserver::test {
namespace {

using Json = nlohmann::json;

// 48 characters, within the 43 to 128 that PKCE allows for a verifier.
constexpr const char* kVerifier = "verifier-0123456789-0123456789-0123456789-abcdef";

// The S256 form of PKCE: the authorize page sees this hash, and the verifier itself is shown
// later, at the exchange.
std::string challenge_of(std::string_view verifier) { return base64::encode_url(Sha256::digest(verifier)); }

// Gives an empty string both for a URL that does not parse and for a missing parameter, so a bad
// redirect shows up as a failed comparison in the test. Values come back percent-decoded.
std::string param(std::string_view url, std::string_view name) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    auto it = parsed->params().find(name);
    return it == parsed->params().end() ? std::string() : std::string((*it).value);
}

// GoogleTest builds a new fixture for each test, so each one has its own server, and the exact
// counts of tokens, sessions and lines checked below cover that test's work alone.
struct DevServerTest : ::testing::Test {
    // The port is read from the server's own URL instead of being fixed here.
    std::uint16_t port() const {
        const std::string site = server.site_url();
        return static_cast<std::uint16_t>(boost::urls::parse_uri(site)->port_number());
    }

    // The authorize page's redirect for this challenge and state.
    Reply authorize(const std::string& prefix, const std::string& challenge, const std::string& state) {
        return call(port(), "GET", prefix + "/app/authorize?challenge=" + challenge + "&state=" + state +
                                       "&device=Test&os=Linux&v=0.1.9");
    }

    // Hands back the raw reply, since several tests expect the exchange to be refused.
    Reply exchange(const std::string& code, const std::string& verifier) {
        return call(port(), "POST", "/api/v1/auth/app/token",
                    Json{{"code", code}, {"codeVerifier", verifier}, {"deviceId", "dev-1"}}.dump());
    }

    // A token through the whole browser sign-in.
    std::string sign_in() {
        const Reply page = authorize("", challenge_of(kVerifier), "st");
        const Reply token = exchange(param(page.location, "code"), kVerifier);
        // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function
        // with a result. If the exchange failed, at() throws for the missing token and ends the
        // test.
        EXPECT_EQ(token.status, 200U) << token.body;
        return Json::parse(token.body).at("token");
    }

    DevServer server;
};

// Follows the sign-in from redirect to API call: the page answers with a code, the code and the
// verifier buy a token, and the token opens the profile. The loop checks the redirect for each
// prefix; the exchange then works on a code of its own.
TEST_F(DevServerTest, TheAuthorizePageSendsTheBrowserStraightBackWithACodeForTheProofKey) {
    // The state comes back as given, whatever language prefix the page has.
    for (const char* prefix : {"", "/zh-cn", "/de"}) {
        const Reply page = authorize(prefix, challenge_of(kVerifier), "s-1_A");
        ASSERT_EQ(page.status, 302U) << prefix;
        EXPECT_TRUE(page.location.starts_with("orvandelle://auth/callback?")) << page.location;
        EXPECT_EQ(param(page.location, "state"), "s-1_A");
        EXPECT_EQ(param(page.location, "code").size(), 32U);
    }

    const Reply page = authorize("", challenge_of(kVerifier), "st");
    const std::string code = param(page.location, "code");
    const Reply token = exchange(code, kVerifier);
    ASSERT_EQ(token.status, 200U) << token.body;
    const std::string issued = Json::parse(token.body).at("token");
    const Reply me = call(port(), "GET", "/api/v1/me", "", issued);
    ASSERT_EQ(me.status, 200U);
    EXPECT_EQ(Json::parse(me.body).at("name"), "Development User");

    // A code is good once.
    const Reply again = exchange(code, kVerifier);
    EXPECT_EQ(again.status, 400U);
    EXPECT_EQ(Json::parse(again.body)["error"]["code"], "invalid_grant");
    // Still one: the refused second exchange issued nothing.
    EXPECT_EQ(server.tokens_issued(), 1U);
}

// Each refusal is a 400, whether the verifier, the code, the body or the challenge is at fault,
// and none of them may issue a token.
TEST_F(DevServerTest, AnExchangeWithoutTheMatchingProofKeyIsRefused) {
    const std::string code = param(authorize("", challenge_of(kVerifier), "st").location, "code");
    // Well formed, but its hash differs from the challenge the code was bound to.
    const Reply wrong = exchange(code, "another-verifier-0123456789-0123456789-012345");
    EXPECT_EQ(wrong.status, 400U);
    EXPECT_EQ(Json::parse(wrong.body)["error"]["code"], "invalid_grant");
    // The failed attempt used the code up.
    EXPECT_EQ(exchange(code, kVerifier).status, 400U);
    // A code that was never issued, a body that is not JSON, and an authorize request without a
    // challenge.
    EXPECT_EQ(exchange("no-such-code", kVerifier).status, 400U);
    EXPECT_EQ(call(port(), "POST", "/api/v1/auth/app/token", "not json").status, 400U);
    EXPECT_EQ(call(port(), "GET", "/app/authorize?state=only").status, 400U);
    EXPECT_EQ(server.tokens_issued(), 0U);
}

// Runs every listed route twice, first without an Authorization header, as call leaves it out for
// an empty token, and then with a token the server never issued. After that, one real token is
// used before and after signing out.
TEST_F(DevServerTest, TheApiWantsAnIssuedTokenAndSigningOutRevokesIt) {
    const struct {
        const char* method;
        const char* target;
    } routes[] = {{"GET", "/api/v1/me"},
                  {"POST", "/api/v1/app/meter/sessions"},
                  {"PUT", "/api/v1/app/meetings/m-1"},
                  {"POST", "/api/v1/auth/app/logout"}};
    // The meeting m-1 is never created here, yet the answer is 401: authorization is settled
    // first.
    for (const auto& r : routes) {
        EXPECT_EQ(call(port(), r.method, r.target, "{}").status, 401U) << r.target;
        EXPECT_EQ(call(port(), r.method, r.target, "{}", "made-up").status, 401U) << r.target;
    }
    const std::string token = sign_in();
    EXPECT_EQ(call(port(), "GET", "/api/v1/me", "", token).status, 200U);
    EXPECT_EQ(call(port(), "POST", "/api/v1/auth/app/logout", "", token).status, 200U);
    // The same request with the same token got a 200 above, so the logout alone accounts for the
    // refusal.
    const Reply after = call(port(), "GET", "/api/v1/me", "", token);
    EXPECT_EQ(after.status, 401U);
    EXPECT_EQ(Json::parse(after.body)["error"]["code"], "unauthorized");
}

// Tokens from issue_token skip the browser steps, which the other server tests use as a shortcut,
// but the API has to accept them just the same.
TEST_F(DevServerTest, AnIssuedTokenIsASignInLikeAnyOther) {
    const std::string token = server.issue_token();
    EXPECT_EQ(call(port(), "GET", "/api/v1/me", "", token).status, 200U);
    // This call issues a second token, hence the count of 2 below.
    EXPECT_NE(server.issue_token(), token);
    EXPECT_EQ(server.tokens_issued(), 2U);
}

// Takes one session through its life: open, credentials for both streams, heartbeat, end, and the
// refusals afterwards. The order matters, because ending the session closes the routes used before
// it.
TEST_F(DevServerTest, AMeteredSessionGivesEachStreamTheLiveServiceInItsDirection) {
    const std::string token = sign_in();
    const Reply open = call(port(), "POST", "/api/v1/app/meter/sessions",
                            Json{{"requestId", "r1"}, {"meetingRef", "m-1"}, {"usage", "both"},
                                 {"sourceLang", "de"}, {"targetLang", "en"}, {"app", ""}}.dump(),
                            token);
    ASSERT_EQ(open.status, 200U) << open.body;
    const std::string id = Json::parse(open.body)["session"]["id"];
    EXPECT_EQ(Json::parse(open.body)["session"]["heartbeatSec"], 15);
    const std::string base = "/api/v1/app/meter/sessions/" + id;

    const struct {
        const char* stream;
        const char* source;
        const char* target;
    } streams[] = {{"them", "de", "en"}, {"me", "en", "de"}};
    for (const auto& s : streams) {
        const Reply creds = call(port(), "POST", base + "/credentials",
                                 Json{{"stream", s.stream}, {"transport", "ws"}}.dump(), token);
        ASSERT_EQ(creds.status, 200U) << creds.body;
        const std::string url = Json::parse(creds.body)["ws"]["url"];
        // The languages travel in the query of the URL, behind the common live address.
        EXPECT_TRUE(url.starts_with(server.live_url())) << url;
        EXPECT_EQ(param(url, "source"), s.source) << s.stream;
        EXPECT_EQ(param(url, "target"), s.target) << s.stream;
        EXPECT_FALSE(Json::parse(creds.body)["ws"]["token"].get<std::string>().empty());
    }
    EXPECT_EQ(call(port(), "POST", base + "/heartbeat", R"({"seq":1,"usage":"both"})", token).status, 200U);
    EXPECT_EQ(call(port(), "POST", base + "/end", R"({"seq":2})", token).status, 200U);
    EXPECT_EQ(server.sessions_ended(), 1U);

    // An ended or unknown session is closed for good.
    const std::vector<std::string> closed = {base + "/heartbeat", base + "/credentials",
                                             "/api/v1/app/meter/sessions/nope/heartbeat"};
    for (const auto& target : closed) {
        const Reply late = call(port(), "POST", target, R"({"seq":3})", token);
        EXPECT_EQ(late.status, 409U) << target;
        EXPECT_EQ(Json::parse(late.body)["error"]["code"], "session_closed");
    }
}

// Needs a server of its own because the option is passed at construction, and the fixture's server
// is built with the defaults. The token is valid, which sets this 403 apart from the 401 of a
// missing sign-in.
TEST(DevServerRefusingMeterTest, RefusesEveryMeteredSessionsOpenWith403) {
    DevServerOptions options;
    options.refuse_meter_open = true;
    DevServer refusing(std::move(options));
    const auto port = static_cast<std::uint16_t>(boost::urls::parse_uri(refusing.site_url())->port_number());
    const std::string token = refusing.issue_token();
    const Reply open = call(port, "POST", "/api/v1/app/meter/sessions",
                            Json{{"requestId", "r1"}, {"meetingRef", "m-1"}, {"usage", "both"},
                                 {"sourceLang", "de"}, {"targetLang", "en"}, {"app", ""}}.dump(),
                            token);
    EXPECT_EQ(open.status, 403U) << open.body;
    EXPECT_EQ(Json::parse(open.body)["error"]["code"], "forbidden");
    // A refused open must not be counted as a session.
    EXPECT_EQ(refusing.sessions_opened(), 0U);
    // The rest of the API still answers.
    EXPECT_EQ(call(port, "GET", "/api/v1/me", "", token).status, 200U);
}

// Streams `pages` pages of 100 ms of audio (48 kHz granules) to the "them" stream of a new
// metered session of `server` and returns the events it answered, up to its `lines`-th
// line's end.
std::vector<Json> live_answers(DevServer& server, const std::string& token, std::uint32_t pages, std::size_t lines) {
    // Performs the client's whole path: open a session, fetch credentials for the stream, connect
    // with them, agree on the session, send the audio and collect the answers.
    const auto port = static_cast<std::uint16_t>(boost::urls::parse_uri(server.site_url())->port_number());
    const Reply open = call(port, "POST", "/api/v1/app/meter/sessions",
                            Json{{"sourceLang", "de"}, {"targetLang", "en"}}.dump(), token);
    const std::string id = Json::parse(open.body)["session"]["id"];
    const Reply creds = call(port, "POST", "/api/v1/app/meter/sessions/" + id + "/credentials",
                             R"({"stream":"them","transport":"ws"})", token);
    const Json ws = Json::parse(creds.body)["ws"];
    // parse_uri returns a view into this string, so the string has to live as long as url is used.
    const std::string address = ws["url"];
    const auto url = boost::urls::parse_uri(address).value();

    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    beast::websocket::stream<beast::tcp_stream> socket(ioc);
    beast::get_lowest_layer(socket).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), url.port_number()));
    // Must be set before the handshake, which runs the decorator to add the header to the upgrade
    // request. The lambda refers to ws, so ws has to be alive at that point.
    socket.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + ws["token"].get<std::string>());
    }));
    // The resource includes the query, which carries the source and target languages; the path
    // alone would lose them.
    socket.handshake("127.0.0.1", std::string(url.encoded_resource()));
    // Blocks until one whole message has arrived. The buffer is new each time, since read appends
    // to what a buffer already holds.
    const auto next = [&] {
        beast::flat_buffer buffer;
        socket.read(buffer);
        return Json::parse(beast::buffers_to_string(buffer.data()));
    };
    // The service speaks first, so this greeting has to be read before the reply to the update.
    // Neither message ends up in the returned events.
    EXPECT_EQ(next()["type"], "session.created");
    socket.write(boost::asio::buffer(std::string(R"({"type":"session.update","session":{"translation":{"language":"en"}}})")));
    EXPECT_EQ(next()["type"], "session.updated");

    // Counting starts at 1 because a granule position marks the end of its page: page 1 ends at
    // 4800 / 48 = 100 ms and page 20 at 2000 ms.
    for (std::uint32_t page = 1; page <= pages; ++page) {
        const Json append{{"type", "input_audio_buffer.append"}, {"audio", base64::encode(ogg_page(page * 4800, page))}};
        socket.write(boost::asio::buffer(append.dump()));
    }
    std::vector<Json> events;
    std::size_t done = 0;
    // The read has no time limit, so `lines` must not exceed what the audio brings; otherwise this
    // waits for a message that may not come.
    while (done < lines) {
        events.push_back(next());
        if (events.back()["type"] == "response.done") ++done;
    }
    socket.close(beast::websocket::close_code::normal);
    return events;
}

// The session runs from German to English, so the transcript has to be the German opening line and
// the text its English counterpart.
TEST_F(DevServerTest, TheLiveServiceAnswersAudioWithTheScriptInTheSessionsLanguages) {
    // Two seconds of audio: one line after the first second.
    const std::vector<Json> events = live_answers(server, sign_in(), 20, 1);
    std::map<std::string, Json> by_type;
    // emplace keeps the first event of a type and drops later ones, which suits the repeated
    // deltas. A type that never came reads as null below and fails its comparison.
    for (const auto& e : events) by_type.emplace(e["type"], e);
    EXPECT_EQ(by_type["conversation.item.input_audio_transcription.completed"]["transcript"],
              "Guten Morgen zusammen, danke, dass ihr dabei seid.");
    EXPECT_EQ(by_type["conversation.item.input_audio_transcription.completed"]["language"], "de");
    EXPECT_EQ(by_type["response.text.done"]["text"], "Good morning, everyone, thanks for joining.");
    EXPECT_TRUE(by_type.contains("response.audio.delta"));
    EXPECT_EQ(server.lines_answered(), 1U);
}

// A shorter line spacing makes a long meeting quickly: with 200 ms, two seconds of audio
// bring a line at 1.0, 1.2, ... 2.0 s, each starting 2/3 of the spacing before its end.
TEST(DevServerLineSpacingTest, LinesComeAtTheGivenSpacing) {
    DevServerOptions options;
    options.line_spacing = std::chrono::milliseconds(200);
    DevServer fast(std::move(options));
    // Six lines are the most this audio allows: 1000 + 5 * 200 = 2000 ms, exactly the end of page
    // 20.
    const std::vector<Json> events = live_answers(fast, fast.issue_token(), 20, 6);
    std::vector<std::uint64_t> ends;
    std::vector<std::uint64_t> starts;
    for (const auto& e : events) {
        if (e["type"] == "input_audio_buffer.speech_stopped") ends.push_back(e["audio_end_ms"]);
        if (e["type"] == "input_audio_buffer.speech_started") starts.push_back(e["audio_start_ms"]);
    }
    // The times come out exact because the spacing is a multiple of the 100 ms page length.
    EXPECT_EQ(ends, (std::vector<std::uint64_t>{1000, 1200, 1400, 1600, 1800, 2000}));
    // 200 * 2 / 3 is 133 in whole milliseconds, so the first line starts at 1000 - 133 = 867.
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{867, 1067, 1267, 1467, 1667, 1867}));
    EXPECT_EQ(fast.lines_answered(), 6U);
}

// The key is checked during the WebSocket upgrade, so a wrong one is turned away with a plain HTTP
// status before any message is exchanged.
TEST_F(DevServerTest, TheLiveServiceRefusesAKeyItDidNotIssue) {
    namespace beast = boost::beast;
    // Kept in a variable because url is a view into it.
    const std::string address = server.live_url();
    const auto url = boost::urls::parse_uri(address).value();
    boost::asio::io_context ioc;
    beast::websocket::stream<beast::tcp_stream> socket(ioc);
    beast::get_lowest_layer(socket).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), url.port_number()));
    socket.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer guessed"); }));
    beast::websocket::response_type res;
    beast::error_code ec;
    // This overload reports the failure in ec instead of throwing and stores the server's HTTP
    // response in res, where the status can be read.
    socket.handshake(res, "127.0.0.1", std::string(url.encoded_path()), ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 401U);
}

}  // namespace
}  // namespace qx::devserver::test
