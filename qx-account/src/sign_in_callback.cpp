// The sign-in callback link and the code exchange.

#include "qx/account/sign_in_callback.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/account/error_envelope.hpp"
#include "qx/account/sign_out.hpp"
#include "qx/account/window_events.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/unicode.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::account {
namespace {

constexpr std::string_view kTarget = "qx_account::sign_in";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The token of a successful exchange: {"token": "..."}; other keys are ignored.
std::expected<Secret, std::string> read_token(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    json::Reader r(*parsed, "struct TokenJson");
    auto token = r.get<std::string>("token");
    if (const auto& e = r.error()) return std::unexpected(*e);
    return Secret(std::move(token));
}

// Runs the key store's save to its end and hands its outcome over.
boost::asio::awaitable<void> save_and_report(Account account, Secret token, rt::OneshotSender<bool> done) {
    const bool saved = co_await account.save_token(std::move(token));
    (void)done.send(saved);
}

// Tells the windows whether the sign-in of `generation` lasts for this run only, while
// that sign-in's token is still the current one.
void mark_this_run_only(const Account& account, std::uint64_t generation, bool value) {
    (void)account.publish_if([&](AccountState& s) {
        if (account.token_generation() != generation || s.this_run_only == value) return false;
        s.this_run_only = value;
        return true;
    });
}

// Writes the count of the refused links' lines held back in the period ending at
// `period_end`, when no line has carried it by then.
boost::asio::awaitable<void> flush_refused(Account account, rt::Instant period_end) {
    for (;;) {
        co_await rt::sleep_until(account.clock(), period_end);
        if (auto left_out = account.refused_link_lines().flush(account.clock().now())) {
            log::info(kTarget, "refused deep links left out of the log", {{"leftOut", *left_out}});
            co_return;
        }
        auto next = account.refused_link_lines().arm_flush();
        if (!next) co_return;
        period_end = *next;
    }
}

// The log line of a refused link, where the throttle lets it out: a link's path cut to
// kLoggedPathChars characters, and `leftOut` when lines were held back before it. A line
// held back arms the flush that writes the count at the end of the second, should no
// later line carry it.
void log_refused(const Account& account, log::Level level, std::string_view message,
                 std::optional<std::string_view> path = std::nullopt) {
    const auto left_out = account.refused_link_lines().admit(account.clock().now());
    if (!left_out) {
        if (auto period_end = account.refused_link_lines().arm_flush()) {
            qx::rt::spawn_detached(account.executor(), flush_refused(account, *period_end));
        }
        return;
    }
    std::string shown;
    if (path) {
        bool cut = false;
        shown = std::string(unicode::first_chars(*path, kLoggedPathChars, cut));
        if (cut) shown += "…";
    }
    const log::Field count("leftOut", *left_out);
    if (path && *left_out > 0) {
        log::emit(level, kTarget, message, {{"path", log::Display{shown}}, count});
    } else if (path) {
        log::emit(level, kTarget, message, {{"path", log::Display{shown}}});
    } else if (*left_out > 0) {
        log::emit(level, kTarget, message, {count});
    } else {
        log::emit(level, kTarget, message);
    }
}

// Ends the attempt number `attempt` with `error` (the status before it, no progress),
// while it is still the current one: a newer attempt, or the cancel that dropped it,
// stays as it is.
void end_attempt(const Account& account, std::uint64_t attempt, SignInError error) {
    const AccountStatus before = account.status_without_attempt();
    (void)account.publish_if([&](AccountState& s) {
        if (account.attempt_number() != attempt) return false;
        s.status = before;
        s.sign_in.reset();
        s.sign_in_error = error;
        return true;
    });
}

}  // namespace

CallbackCheck check_callback_link(std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_scheme()) return CallbackCheck{.malformed = true};
    CallbackCheck check{.path = std::string(parsed->encoded_path())};
    if (!ascii_iequals(parsed->scheme(), "orvandelle") || !parsed->has_authority() || parsed->encoded_host() != "auth" ||
        parsed->encoded_path() != "/callback") {
        return check;
    }
    check.link = CallbackLink{.encoded_query = std::string(parsed->encoded_query())};
    return check;
}

std::optional<std::string> query_param(std::string_view encoded_query, std::string_view name) {
    std::string_view rest = encoded_query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (form_decode(key) == name) return form_decode(value);
    }
    return std::nullopt;
}

void handle_deep_link(const Account& account, std::string_view url) {
    const CallbackCheck check = check_callback_link(url);
    if (check.malformed) {
        log_refused(account, log::Level::warn, "ignoring malformed deep link");
        return;
    }
    if (!check.link) {
        log_refused(account, log::Level::info, "ignoring deep link", check.path);
        return;
    }
    const std::string& query = check.link->encoded_query;
    const Secret state(query_param(query, "state").value_or(std::string()));
    const std::int64_t now = account.now_ms();
    std::uint64_t number = 0;
    auto attempt = account.take_pending_if(
        [&](const PendingSignIn& p) { return p.state == state && now < p.expires_at_ms; }, &number);
    if (!attempt) {
        log_refused(account, log::Level::warn, "sign-in callback does not match the pending attempt");
        return;
    }
    account.windows().show_main_window();
    if (query_param(query, "error")) {
        end_attempt(account, number, SignInError::Cancelled);
        return;
    }
    if (auto code = query_param(query, "code")) {
        qx::rt::spawn_detached(account.executor(),
                               exchange_code(account, std::move(*code), std::move(attempt->verifier), number));
        return;
    }
    end_attempt(account, number, SignInError::Server);
}

boost::asio::awaitable<void> exchange_code(Account account, std::string code, Secret verifier,
                                           std::uint64_t attempt) {
    if (!account.client()) {
        end_attempt(account, attempt, SignInError::Network);
        co_return;
    }
    nlohmann::ordered_json body;
    body["code"] = std::move(code);
    body["codeVerifier"] = verifier.expose();
    body["deviceId"] = account.device_id();
    const std::string url = account.site() + "/api/v1/auth/app/token";

    std::optional<net::HttpResponse> response;
    for (int send = 1; send <= kExchangeAttempts; ++send) {
        net::HttpRequest request("POST", url);
        request.json(body);
        auto sent = co_await account.client()->send(std::move(request));
        if (sent) {
            response = std::move(*sent);
            break;
        }
        // Any byte of a reply answered this send, whatever broke after it (a status line
        // that is not HTTP, a head or body over its limit, a reply cut off): the server
        // had the code and may have redeemed it, so sending it again could only be
        // refused. Only a send that got nothing back is repeated.
        if (sent.error().answered) {
            end_attempt(account, attempt, SignInError::Server);
            co_return;
        }
        log::warn(kTarget, "sign-in exchange", {{"error", log::Display{sent.error().message}}, {"attempt", send}});
        if (send < kExchangeAttempts) co_await rt::sleep(account.clock(), send * kExchangeRetryStep);
    }
    if (!response) {
        end_attempt(account, attempt, SignInError::Network);
        co_return;
    }
    if (!response->ok()) {
        const std::string error_code = read_error_code(response->body);
        log::warn(kTarget, "sign-in exchange rejected",
                  {{"status", response->status}, {"code", error_code}});
        end_attempt(account, attempt, error_code == "invalid_grant" ? SignInError::Expired : SignInError::Server);
        co_return;
    }
    auto token = read_token(response->body);
    if (!token) {
        end_attempt(account, attempt, SignInError::Server);
        co_return;
    }
    // Signed in for this run at once, the profile following: a first profile load that
    // fails leaves the user signed in with the token, as a start with a stored token is,
    // and a later refresh brings the profile. The key store keeps a copy apart, however
    // long it takes (a locked keyring waits for its password).
    //
    // Only while the attempt is still the current one, decided under the state lock
    // against a cancel or a new start: a token issued for an attempt the user has given
    // up (perhaps approved in the browser as someone else) is not used, nor stored, and
    // the server is told that it is not wanted.
    Secret to_save = *token;
    std::uint64_t generation = 0;
    const bool current = account
                             .publish_if([&](AccountState& s) {
                                 if (account.attempt_number() != attempt) return false;
                                 generation = account.set_token(std::move(*token));
                                 s.status = AccountStatus::SignedIn;
                                 s.sign_in.reset();
                                 s.signed_out_reason.reset();
                                 s.sign_in_error.reset();
                                 s.this_run_only = false;
                                 return true;
                             })
                             .has_value();
    if (!current) {
        log::info(kTarget, "sign-in token of an attempt no longer current is handed back");
        co_await end_token_at_server(account, std::move(to_save), "handing back a sign-in token failed");
        co_return;
    }
    qx::rt::spawn_detached(account.executor(), keep_token(account, std::move(to_save), generation));
    (void)co_await account.refresh();
}

boost::asio::awaitable<void> keep_token(Account account, Secret token, std::uint64_t generation) {
    auto [done_tx, done_rx] = rt::Oneshot<bool>::channel();
    auto save = save_and_report(account, std::move(token), std::move(done_tx));
    qx::rt::spawn_detached(account.executor(), std::move(save));

    // The first answer within the limit.
    rt::RuntimeClock& clock = account.clock();
    const rt::Instant deadline = clock.now() + kTokenSaveLimit;
    auto first = co_await rt::select(rt::biased, rt::on_reply(done_rx), rt::on_deadline(clock, deadline));
    if (first.index() == 0) {
        if (std::get<0>(first).value_or(false)) co_return;
        log::warn(kTarget, "could not save the sign-in token", {{"error", log::Display{"the key store refused it"}}});
        mark_this_run_only(account, generation, true);
        co_return;
    }
    log::warn(kTarget, "could not save the sign-in token",
              {{"error", log::Display{"the key store did not answer in time"}}});
    mark_this_run_only(account, generation, true);

    // A store that answers later may keep it after all.
    const std::optional<bool> late = co_await done_rx.recv();
    if (late.value_or(false)) {
        log::info(kTarget, "sign-in token saved");
        mark_this_run_only(account, generation, false);
    }
}

}  // namespace qx::account
