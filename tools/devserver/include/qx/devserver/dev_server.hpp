#pragma once

// The development server: the product server's routes and its live-translation service,
// on 127.0.0.1, for running and testing the application without the real ones.
//
// - Sign-in: the site's authorize page (any language prefix) answers at once with a
//   redirect to the application's deep link orvandelle://auth/callback carrying a
//   one-time code and the attempt's state; POST /api/v1/auth/app/token exchanges the
//   code for a sign-in token when the proof key matches the challenge (PKCE, S256).
//   Everyone who signs in is the one development account.
// - GET /api/v1/me, POST /api/v1/auth/app/logout: the account's profile; signing out
//   revokes the token.
// - Metered sessions under /api/v1/app/meter/sessions: open, heartbeat, end, and
//   credentials that point each stream at this server's own live-translation service,
//   with the session's languages the right way round for the stream. With
//   `refuse_meter_open` every open is refused with 403.
// - Meeting sync: headers and segment batches are accepted; summaries are not made.
// - The live-translation service answers any audio with the built-in script
//   (live_script.hpp), without a per-session script.
// Every API route but the code exchange wants "Authorization: Bearer <token>" with a
// token this server issued, and answers 401 otherwise.
//
//     qx::devserver::DevServer server;
//     setenv("QX_SITE_URL", server.site_url().c_str(), 1);   // then start the application

#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qx::devserver {

struct DevServerOptions {
    std::string user_name = "Development User";
    std::string user_email = "developer@example.org";
    // The heartbeat interval the server asks for, in seconds.
    unsigned heartbeat_sec = 15;
    // Refuses every metered session's open with 403 (a start that fails after "starting").
    bool refuse_meter_open = false;
    // Takes a metered session's end but never answers it (a server that holds the
    // connection open, as behind a captive portal); logged as "-> no answer".
    bool meter_end_unanswered = false;
    // Audio between two lines of the live-translation script (3 s by default; a short
    // spacing makes a long meeting's worth of lines in minutes).
    std::chrono::milliseconds line_spacing{3000};
    // Called with one line per request answered ("GET /api/v1/me -> 200"); no secrets.
    std::function<void(const std::string& line)> log;
};

class DevServer {
public:
    explicit DevServer(DevServerOptions options = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // "http://127.0.0.1:{port}": the value for the application's QX_SITE_URL.
    [[nodiscard]] std::string site_url() const;
    // The live-translation service's WebSocket address (without the session's query).
    [[nodiscard]] std::string live_url() const;

    // A sign-in token for the development account, as a completed browser sign-in gives.
    [[nodiscard]] std::string issue_token();

    // What happened so far, for tests and the server's own log.
    [[nodiscard]] std::size_t tokens_issued() const;
    [[nodiscard]] std::size_t sessions_opened() const;
    [[nodiscard]] std::size_t sessions_ended() const;
    [[nodiscard]] std::size_t lines_answered() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx::devserver
