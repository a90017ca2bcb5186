/*
 * Serves the site's HTTP routes and the live-translation connections from state kept in memory.
 * Each HTTP request goes through Impl::answer(), which handles sign-in and pages outside the API
 * before it checks the bearer token. Sign-in runs from authorize() to exchange() to issue_token(),
 * linked by a one-time code. A metered session's credentials carry its languages in the live
 * address, and answerer() reads them back when the client connects there. One mutex guards the
 * maps and their counters; handlers take it themselves, so none may call another locking method
 * while holding it.
 */
#include "qx/devserver/dev_server.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/base64.hpp"
#include "qx/devserver/live_script.hpp"
#include "qx/json.hpp"
#include "qx/random.hpp"
#include "qx/sha256.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/fake_qwen_peer.hpp"

namespace qx::devserver {
namespace {

using qx::testing::HttpRecordedRequest;
using qx::testing::HttpReply;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDeepLink = "orvandelle://auth/callback";
// No trailing slash, because the bare path is itself the route that opens a session; the meetings
// prefix ends in one because an id has to follow.
constexpr std::string_view kMeterBase = "/api/v1/app/meter/sessions";
constexpr std::string_view kMeetingsBase = "/api/v1/app/meetings/";
// How long a sign-in code may wait for its exchange.
constexpr std::chrono::minutes kCodeLifetime{10};

// A random value of `bytes` bytes as lower-case hex.
std::string random_hex(std::size_t bytes) { return to_hex(random_bytes(bytes)); }

HttpReply error_reply(std::uint16_t status, std::string_view code, std::string_view message) {
    return HttpReply::json(status, qx::json::dump(Json{{"error", {{"code", code}, {"message", message}}}}));
}

HttpReply json_reply(const Json& body) { return HttpReply::json(200, qx::json::dump(body)); }

// The decoded value of a query parameter of a request target; none when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    // Takes only the "/path?query" form. "/p?state=a%20b" gives "a b", "state" without "=" counts
    // as absent, and "state=" gives an empty string, which is why callers also test for empty.
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    const auto params = parsed->params();
    const auto found = params.find(name);
    if (found == params.end() || !(*found).has_value) return std::nullopt;
    return std::string((*found).value);
}

// The request's JSON object body; none when it is not one.
std::optional<Json> object_body(const HttpRecordedRequest& r) {
    auto parsed = json::parse(r.body);
    // Arrays and bare values are turned away too, so callers can look up keys without checking the
    // type.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A missing field and one of another type both read as empty: {"code": 5} gives "". An empty code
// then fails in exchange(), and an empty language falls back to a default in answerer().
std::string text_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "/a/b/c" after `prefix`, split at "/" (empty segments kept).
std::vector<std::string_view> segments_after(std::string_view path, std::string_view prefix) {
    std::vector<std::string_view> out;
    // The path must start with the prefix. The views point into the path and must not outlive it.
    // "dev-session-1/end" gives two segments, "dev-session-1/" gives the id and an empty one, and
    // an empty rest gives one empty segment, so the result has at least one.
    std::string_view rest = path.substr(prefix.size());
    for (;;) {
        const auto slash = rest.find('/');
        out.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        rest.remove_prefix(slash + 1);
    }
}

// The site's authorize page, with or without a language prefix ("/app/authorize",
// "/zh-cn/app/authorize").
bool is_authorize_page(std::string_view path) {
    constexpr std::string_view kPage = "/app/authorize";
    if (!path.ends_with(kPage)) return false;
    const std::string_view prefix = path.substr(0, path.size() - kPage.size());
    // Allows one non-empty segment at most: "/zh-cn" passes, while "/" and "/a/b" don't.
    return prefix.empty() || (prefix.size() > 1 && prefix[0] == '/' && prefix.find('/', 1) == std::string_view::npos);
}

}  // namespace

// Members are initialised in declaration order, so the key has to stay above the live service that
// is built with it. The handlers capture `this`, so the object must stay at one address.
class DevServer::Impl {
public:
    explicit Impl(DevServerOptions o)
        : options(std::move(o)),
          live_key(random_hex(24)),
          live(qx::testing::FakeQwenPeer::Options{
              .token = live_key,
              .responder = [this](const qx::testing::WsUpgradeRequest& upgrade,
                                  const std::string& session_update) { return answerer(upgrade, session_update); },
              .keep_pages = false}) {
        http.fallback([this](const HttpRecordedRequest& r) {
            HttpReply reply = answer(r);
            // Runs after answer() has let go of the mutex, so the callback can read the server's
            // counters. It logs the path and not the target, whose query holds sign-in values. A
            // silent reply is told by its fault, since no status goes out.
            if (options.log) {
                options.log(reply.fault == HttpReply::Fault::silent
                                ? fmt::format("{} {} -> no answer", r.method, r.path)
                                : fmt::format("{} {} -> {}", r.method, r.path, reply.status));
            }
            return reply;
        });
    }

    HttpReply answer(const HttpRecordedRequest& r);
    HttpReply authorize(const HttpRecordedRequest& r);
    HttpReply exchange(const HttpRecordedRequest& r);
    HttpReply meter(const HttpRecordedRequest& r);
    HttpReply meetings(const HttpRecordedRequest& r);
    std::string issue_token();
    // Whether the request carries a token this server issued and has not revoked.
    bool authorized(const HttpRecordedRequest& r, std::string* token = nullptr) const;
    qx::testing::FakeQwenPeer::Options::AudioAnswerer answerer(const qx::testing::WsUpgradeRequest& upgrade,
                                                               const std::string& session_update);

    // Written by authorize() and used up by exchange(). The steady clock keeps the age right when
    // the system time is changed.
    struct PendingCode {
        std::string challenge;
        Clock::time_point issued;
    };
    // Ended sessions are marked and stay in the map: new ids and sessions_opened() both rely on
    // its size never shrinking.
    struct MeterSession {
        std::string source;  // the meeting's language
        std::string target;  // the user's language
        bool ended = false;
    };

    // Constant after construction, so handlers read it without the lock.
    const DevServerOptions options;
    const std::string live_key;
    mutable std::mutex mutex;
    std::map<std::string, PendingCode> codes;        // guarded by mutex; by code
    std::set<std::string> tokens;                    // guarded by mutex
    std::map<std::string, MeterSession> sessions;    // guarded by mutex; by id
    // Counts every token handed out; signing out shrinks `tokens` but not this.
    std::size_t tokens_issued = 0;                   // guarded by mutex
    std::size_t sessions_ended = 0;                  // guarded by mutex
    std::atomic<std::size_t> lines{0};
    // Last: destroyed first, so that no request or connection outlives the state above.
    qx::testing::FakeQwenPeer live;
    qx::testing::FakeHttpServer http;
};

HttpReply DevServer::Impl::answer(const HttpRecordedRequest& r) {
    const std::string_view path = r.path;
    // These two come before the token check because a client that is signing in has no token yet.
    if (r.method == "GET" && is_authorize_page(path)) return authorize(r);
    if (r.method == "POST" && path == "/api/v1/auth/app/token") return exchange(r);
    if (!path.starts_with("/api/")) {
        if (r.method != "GET") return error_reply(404, "not_found", "no such route");
        return HttpReply::html(200, "<!doctype html><title>Orvandelle development server</title>"
                                    "<p>This page of the site is not served by the development server.</p>");
    }
    std::string token;
    // Checked before the API routes, so an unknown API path without a valid token gets 401 and not
    // 404.
    if (!authorized(r, &token)) return error_reply(401, "unauthorized", "sign in again");
    if (r.method == "GET" && path == "/api/v1/me") {
        return json_reply({{"id", "dev-user"},
                           {"name", options.user_name},
                           {"email", options.user_email},
                           {"identities", Json::array({"email"})}});
    }
    if (r.method == "POST" && path == "/api/v1/auth/app/logout") {
        // authorized() has released the mutex by now, so locking again can't deadlock. If another
        // request has already revoked the token, erasing it does nothing.
        std::lock_guard lock(mutex);
        tokens.erase(token);
        return json_reply(Json::object());
    }
    // The added "/" keeps a longer name that merely begins with "sessions" from matching.
    if (path == kMeterBase || path.starts_with(std::string(kMeterBase) + "/")) return meter(r);
    if (path.starts_with(kMeetingsBase)) return meetings(r);
    return error_reply(404, "not_found", "no such route");
}

bool DevServer::Impl::authorized(const HttpRecordedRequest& r, std::string* token) const {
    const std::string* header = r.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The match is exact, including case and the single space: "bearer x" is refused.
    if (header == nullptr || !std::string_view(*header).starts_with(kBearer)) return false;
    std::string value = header->substr(kBearer.size());
    std::lock_guard lock(mutex);
    if (!tokens.contains(value)) return false;
    // Written only on success; on a refusal the caller's string is left as it was.
    if (token) *token = std::move(value);
    return true;
}

HttpReply DevServer::Impl::authorize(const HttpRecordedRequest& r) {
    const auto challenge = query_value(r.target, "challenge");
    const auto state = query_value(r.target, "state");
    // Both are needed later: exchange() compares the challenge, and the application gets its state
    // back in the link.
    if (!challenge || challenge->empty() || !state || state->empty()) {
        return HttpReply::html(400, "<!doctype html><title>Sign-in</title><p>The sign-in link is incomplete.</p>");
    }
    const std::string code = random_hex(16);
    {
        std::lock_guard lock(mutex);
        // Codes nobody exchanged in time are forgotten.
        std::erase_if(codes, [now = Clock::now()](const auto& e) { return now - e.second.issued > kCodeLifetime; });
        codes[code] = PendingCode{*challenge, Clock::now()};
    }
    // The development account signs in at once: straight back to the application.
    boost::urls::url link{std::string_view(kDeepLink)};
    // Appending percent-encodes the value, so a state of "a&b" travels as "a%26b" and stays one
    // parameter.
    link.params().append({"code", code});
    link.params().append({"state", *state});
    const std::string location(link.buffer());
    // The page's link serves a client that doesn't follow the redirect. "no-store" keeps a browser
    // from replaying a cached redirect whose code is already used.
    return HttpReply::html(302, fmt::format("<!doctype html><title>Sign-in</title><p><a href=\"{}\">Open Orvandelle</a></p>",
                                            location))
        .header("Location", location)
        .header("Cache-Control", "no-store");
}

HttpReply DevServer::Impl::exchange(const HttpRecordedRequest& r) {
    const auto body = object_body(r);
    if (!body) return error_reply(400, "invalid_request", "the body is not a JSON object");
    const std::string code = text_field(*body, "code");
    const std::string verifier = text_field(*body, "codeVerifier");
    // Copied out under the lock so that the hashing and issue_token(), which locks the same mutex,
    // run after it is released.
    std::optional<PendingCode> pending;
    {
        std::lock_guard lock(mutex);
        // A code is good for one exchange, right or wrong.
        if (auto it = codes.find(code); it != codes.end()) {
            pending = it->second;
            codes.erase(it);
        }
    }
    // The age is tested again because authorize() sweeps old codes only when another sign-in
    // starts: a code 11 minutes old may still be in the map. The challenge must equal the
    // URL-style base64 of the verifier's SHA-256. An unknown code, a late one and a wrong verifier
    // all get the same answer.
    if (!pending || Clock::now() - pending->issued > kCodeLifetime ||
        base64::encode_url(Sha256::digest(verifier)) != pending->challenge) {
        return error_reply(400, "invalid_grant", "the sign-in code is not valid");
    }
    return json_reply({{"token", issue_token()}});
}

std::string DevServer::Impl::issue_token() {
    // 24 random bytes make 48 hex digits, so a token has 52 characters. It has no expiry and stays
    // valid until logout erases it.
    std::string token = "dev_" + random_hex(24);
    std::lock_guard lock(mutex);
    tokens.insert(token);
    ++tokens_issued;
    return token;
}

HttpReply DevServer::Impl::meter(const HttpRecordedRequest& r) {
    if (r.method != "POST") return error_reply(405, "method_not_allowed", "POST only");
    // An object is required even for actions that read no field, so a heartbeat has to send at
    // least "{}".
    const auto body = object_body(r);
    if (!body) return error_reply(400, "invalid_request", "the body is not a JSON object");
    if (r.path == kMeterBase) {
        // Refused before a session is stored, so refused opens don't show up in sessions_opened().
        if (options.refuse_meter_open) return error_reply(403, "forbidden", "metered sessions are refused");
        std::lock_guard lock(mutex);
        // With two sessions in the map the next is "dev-session-3". The lock covers both the count
        // and the insert, so two opens at once can't get the same id.
        const std::string id = fmt::format("dev-session-{}", sessions.size() + 1);
        sessions[id] = MeterSession{text_field(*body, "sourceLang"), text_field(*body, "targetLang")};
        return json_reply({{"session", {{"id", id}, {"heartbeatSec", options.heartbeat_sec}}}});
    }
    const auto parts = segments_after(r.path, std::string(kMeterBase) + "/");
    if (parts.size() != 2) return error_reply(404, "not_found", "no such route");
    const std::string id(parts[0]);
    const std::string_view action = parts[1];
    // Held to the end of the method, because `session` below refers into the map.
    std::lock_guard lock(mutex);
    const auto it = sessions.find(id);
    // An unknown id and an ended session get the same answer. A second "end" stops here, so each
    // session is counted as ended once.
    if (it == sessions.end() || it->second.ended) return error_reply(409, "session_closed", "the session has ended");
    MeterSession& session = it->second;
    if (action == "heartbeat") return json_reply(Json::object());
    if (action == "end") {
        // Marked before the silent reply, so a client that gives up waiting and tries again gets
        // 409.
        session.ended = true;
        ++sessions_ended;
        if (options.meter_end_unanswered) return HttpReply::silent();
        return json_reply(Json::object());
    }
    if (action == "credentials") {
        // The meeting's speech is translated into the user's language, the user's own
        // speech the other way.
        const bool mine = text_field(*body, "stream") == "me";
        boost::urls::url url{live.url()};
        url.params().append({"source", mine ? session.target : session.source});
        url.params().append({"target", mine ? session.source : session.target});
        // The key is the same for all sessions; only the address tells them apart, by its
        // languages.
        return json_reply({{"ws", {{"url", std::string(url.buffer())}, {"token", live_key}}}});
    }
    return error_reply(404, "not_found", "no such route");
}

HttpReply DevServer::Impl::meetings(const HttpRecordedRequest& r) {
    const auto parts = segments_after(r.path, kMeetingsBase);
    // Catches the bare prefix, which splits into one empty segment.
    if (parts.empty() || parts[0].empty()) return error_reply(404, "not_found", "no such route");
    // The upload's body is neither read nor kept; the empty object only acknowledges it.
    if (parts.size() == 1 && r.method == "PUT") return json_reply(Json::object());
    if (parts.size() == 2 && parts[1] == "segments" && r.method == "POST") return json_reply(Json::object());
    // Replies 200 with a failed state, whatever the method: the request itself works, but there is
    // no summary to give.
    if (parts.size() == 2 && parts[1] == "summary") {
        return json_reply({{"state", "failed"}, {"error", "summaries_unavailable"}});
    }
    return error_reply(404, "not_found", "no such route");
}

qx::testing::FakeQwenPeer::Options::AudioAnswerer DevServer::Impl::answerer(const qx::testing::WsUpgradeRequest& upgrade,
                                                                            const std::string& session_update) {
    LiveAnswererOptions o;
    o.line_spacing = options.line_spacing;
    // An absent or empty value keeps the default "en", as for a session opened without
    // "sourceLang".
    if (auto source = query_value(upgrade.target, "source"); source && !source->empty()) o.source = *source;
    if (auto target = query_value(upgrade.target, "target"); target && !target->empty()) {
        o.target = *target;
    } else if (auto update = json::parse(session_update); update && update->is_object()) {
        // Without the session's languages, the target is what the client asked for.
        const Json* language = nullptr;
        // Each level is checked for its type, so an update of another shape keeps the default
        // target "zh" instead of throwing.
        if (auto s = update->find("session"); s != update->end() && s->is_object()) {
            if (auto t = s->find("translation"); t != s->end() && t->is_object()) {
                if (auto l = t->find("language"); l != t->end() && l->is_string()) language = &*l;
            }
        }
        if (language) o.target = language->get<std::string>();
    }
    // Shared so that copies of the returned function advance one script position. Each call of
    // this method starts a new script from its first line.
    auto answer = std::make_shared<LiveAnswerer>(std::move(o));
    return [this, answer](const qx::testing::OggPageSeen& page) {
        auto events = answer->on_page(page);
        // A page yields no events or those of one whole line, so several events still count as one
        // line.
        if (!events.empty()) ++lines;
        return events;
    };
}

DevServer::DevServer(DevServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here because deleting the Impl needs its full type, which the header only declares.
DevServer::~DevServer() = default;

std::string DevServer::site_url() const { return impl_->http.url(""); }

std::string DevServer::live_url() const { return impl_->live.url(); }

std::string DevServer::issue_token() { return impl_->issue_token(); }

std::size_t DevServer::tokens_issued() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tokens_issued;
}

std::size_t DevServer::sessions_opened() const {
    std::lock_guard lock(impl_->mutex);
    // Includes ended sessions: three opened and one ended still gives 3.
    return impl_->sessions.size();
}

std::size_t DevServer::sessions_ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions_ended;
}

std::size_t DevServer::lines_answered() const { return impl_->lines.load(); }

}  // namespace qx::devserver
