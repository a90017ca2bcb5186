#pragma once

// The session's polish task: final lines with a translation wait on the polish queue
// (32 jobs; the stream tasks drop further lines while it is full) and are rewritten by
// a language model one at a time, in queue order. Each job reads its line as it is
// when its turn comes:
//
//     job "them-7" ──► lock the piece store ─► the live line, up to two earlier lines
//                      (+ term list read lock)  of its stream, the glossary of its
//                                               target language ─► unlock
//                  ──► the chat request (no lock held; abandoned on cancellation)
//                  ──► text differs from the draft: lock, apply_polish, unlock, emit
//
// A failed request is logged ("polish failed") and costs only that line's polish. The
// task ends when its token is cancelled or when every sender of the queue is gone and
// the queue is empty.
//
//     auto [tx, rx] = rt::Mpsc<PolishJob>::bounded(kPolishQueueCapacity);
//     tasks.spawn(polish_task(std::move(rx), pieces, terms, sink, client, token.child()));

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/engine/piece_store.hpp"
#include "qx/engine/polish_job.hpp"
#include "qx/engine/session_handle.hpp"
#include "qx/llm/llm_client.hpp"
#include "qx/llm/polish_request.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"

namespace qx::engine {

class EventSink;

// One polish exchange: the polished text or why there is none.
using Polisher =
    std::function<boost::asio::awaitable<std::expected<std::string, llm::LlmError>>(llm::PolishRequest request)>;

// The request for a job from the store as it is now; none when the job's line is no
// longer live (evicted). `terms` is the session term list.
[[nodiscard]] std::optional<llm::PolishRequest> polish_request_for(const PieceStore& store,
                                                                   const std::vector<GlossaryTerm>& terms,
                                                                   const PolishJob& job);

// The session's polish task over a chat-completions client.
[[nodiscard]] boost::asio::awaitable<void> polish_task(rt::MpscReceiver<PolishJob> jobs,
                                                       std::shared_ptr<SharedPieceStore> pieces,
                                                       std::shared_ptr<const SessionTermList> terms,
                                                       std::shared_ptr<EventSink> sink,
                                                       std::shared_ptr<const llm::LlmClient> client,
                                                       rt::CancellationToken cancel);

// The same loop over any polisher.
[[nodiscard]] boost::asio::awaitable<void> polish_loop(rt::MpscReceiver<PolishJob> jobs,
                                                       std::shared_ptr<SharedPieceStore> pieces,
                                                       std::shared_ptr<const SessionTermList> terms,
                                                       std::shared_ptr<EventSink> sink, Polisher polish,
                                                       rt::CancellationToken cancel);

}  // namespace qx::engine
