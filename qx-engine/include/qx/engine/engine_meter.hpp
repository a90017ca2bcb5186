#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qx/app_error.hpp"
#include "qx/engine/usage_mode.hpp"
#include "qx/model/language_pair.hpp"
#include "qx/rt/mpsc.hpp"

namespace qx::engine {

// The usage meter of account-managed sessions, implemented by the account side. The
// engine holds one optionally; without it sessions run unmetered. One metered session
// is open at a time: opened before a session is built, closed (by its id) when it ends.
class EngineMeter {
public:
    virtual ~EngineMeter() = default;

    // A one-line description for logs.
    [[nodiscard]] virtual std::string debug() const = 0;

    // Opens the metered session of a starting session: its id (UUID text), the app label
    // (ASCII letters and digits of the meeting application's name, at most 32), the
    // language pair, the initial usage and the sending end of the notice queue, on which
    // the meter puts a stop request (e.g. "app.update_required", "account.signed_out")
    // when the session must end. A failure makes the start fail with that error.
    virtual boost::asio::awaitable<std::expected<void, AppError>> open(std::string session_id, std::string app_label,
                                                                       LanguagePair languages, UsageMode initial,
                                                                       rt::MpscSender<AppError> notices) = 0;

    // Records a change of the usage in effect.
    virtual boost::asio::awaitable<std::expected<void, AppError>> set_desired(UsageMode mode) = 0;

    // Ends the metered session opened with `session_id`, if it is still open, and never
    // another: a close that comes late must leave the next session alone. The engine
    // ignores the outcome.
    virtual boost::asio::awaitable<void> close(std::string session_id) = 0;
};

}  // namespace qx::engine
