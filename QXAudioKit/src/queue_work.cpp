/*
 * Logs the exception now being handled, with the names of the queue and the work it came from, and
 * lets nothing escape to the caller.
 */
#include "qxak/queue_work.hpp"

#include <exception>
#include <string>

#include "qx/log.hpp"
#include "qxak/error.hpp"

namespace qxak {

namespace {
constexpr std::string_view kTarget = "qxak::queue";
}  // namespace

// Call it only from inside a catch handler: the bare throw below rethrows the current exception to
// learn its type, and without one the program terminates.
void log_unexpected_failure(std::string_view queue, std::string_view work, bool kit_errors_too) noexcept {
    try {
        std::string text;
        try {
            throw;
        } catch (const QXAKError& error) {
            // Kit errors are logged only on request.
            if (!kit_errors_too) {
                return;
            }
            text = error.message();
        } catch (const std::exception& error) {
            text = error.what();
        } catch (...) {
            text = "unknown failure";
        }
        qx::log::error(kTarget, "queue work failed",
                       {{"queue", queue}, {"work", work}, {"error", qx::log::Display{std::move(text)}}});
    } catch (...) {
        // Logging itself failed (no memory): nothing more can be done here.
    }
}

}  // namespace qxak
