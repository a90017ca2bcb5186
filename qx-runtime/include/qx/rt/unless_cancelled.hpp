#pragma once

// Runs an operation unless a cancellation token fires first.
//
//     auto sent = co_await rt::unless_cancelled(session, writer.send_text(std::move(text)));
//     if (!sent) co_return Next::leave;                    // the session ended first
//     if (!*sent) log_failure(sent->error());
//
// A token already cancelled answers at once without starting the operation. When the
// token fires first, the operation is cancelled (terminal for a socket operation) and
// the answer waits for it to end; a write abandoned this way may still reach the peer,
// but nobody waits for it. An exception of the operation passes through; a cancelled
// caller gets system_error(operation_aborted).

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/detail/race.hpp"

namespace qx::rt {

// The operation's result, or nullopt when `token` was cancelled first.
template <class T>
    requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> unless_cancelled(const CancellationToken& token,
                                                          boost::asio::awaitable<T> op) {
    if (token.is_cancelled()) co_return std::nullopt;
    auto fired = [&token](auto completion) { return token.async_wait(std::move(completion)); };
    co_return co_await detail::race(std::move(op), fired);
}

// For an operation without a result: true when it ran to its end.
inline boost::asio::awaitable<bool> unless_cancelled(const CancellationToken& token, boost::asio::awaitable<void> op) {
    if (token.is_cancelled()) co_return false;
    auto fired = [&token](auto completion) { return token.async_wait(std::move(completion)); };
    auto ran = co_await detail::race(std::move(op), fired);
    co_return ran.has_value();
}

}  // namespace qx::rt
