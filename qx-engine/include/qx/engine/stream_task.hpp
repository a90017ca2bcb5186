#pragma once

// One direction's stream for the whole life of a session. It opens a provider session
// through the direction's ordered providers, runs it (provider_session_run.hpp) until
// it ends, and then reopens at once, retries the same provider after a pause, falls back
// to the next provider, or gives up. Its provider status goes to the health task on the
// session's status queue. While the stream mode is not active it keeps no session and
// discards the captured audio.
//
//   connect:   at most 12 s; a timeout is a Network error "open timed out"
//   retries:   reconnect-class errors get two more attempts, after 1 s and 2 s, or
//              after the server's Retry-After when longer (one longer than a minute
//              gets none); any other error goes to the next provider at once
//   reopen:    a session that lasted 5 s or more is reopened at once when it ends;
//              a shorter one counts as a failure ("session closed immediately")
//   refused:   a credential the account issued that the provider refuses is asked
//              for anew once, at once (the connect's fresh_credentials); refused again
//              within a minute, or refused while still the fresh one before the service
//              sent any text, however late, the provider has failed; a later fetch that
//              is refused gets a fresh one again. Other reconnects reuse the credentials
//              fetched within the minute,
//              and every fetch counts (qwen/managed_reuse.hpp), so that a stream asks
//              the account at most twice a minute however its sessions or fetches end
//
//     tasks.spawn(stream_task(std::move(them_context)));

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "qx/engine/stream_context.hpp"

namespace qx::engine {

// How long one connect may take.
inline constexpr std::chrono::seconds kConnectLimit{12};
// A session shorter than this that ends counts as a failed attempt.
inline constexpr std::chrono::seconds kShortSession{5};
// Attempts per provider for reconnect-class errors (the first and two retries).
inline constexpr std::uint32_t kAttemptsPerProvider = 3;
// A refused account credential is asked for anew at most once in this span; a second
// refusal within it fails the provider.
inline constexpr std::chrono::seconds kFreshCredentialSpan{60};
// The longest Retry-After a retry waits for.
inline constexpr std::chrono::seconds kLongestRetryAfter{60};
// The idle loop's period (discarding the capture).
inline constexpr std::chrono::milliseconds kIdleTick{20};

// Runs the stream; returns when cancelled or when every provider has given up.
boost::asio::awaitable<void> stream_task(StreamContext ctx);

}  // namespace qx::engine
