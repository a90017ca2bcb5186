#pragma once

// The segment store writer: the one session task that keeps the meeting's stored
// transcript up to date while the session runs, so that a crash loses at most what
// was still in flight. It takes Segment copies from an unbounded queue (a line when it
// becomes final, and again after each later change: polish, speaker) and upserts each,
// in queue order and one at a time, so the stored copy of a line is always its latest.
//
//     auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
//     pieces->with([&](PieceStore& s) { s.set_writer(tx); });
//     tasks.spawn(store_writer_task(meeting_id, std::move(rx), store, session_token.child()));
//
// It ends when `cancel` fires (what is still queued is dropped: the session stop writes
// every final line itself), or when every sender is gone and the queue is empty. A failed
// upsert is logged ("failed to record segment") and skipped. The store's upserts run on
// the blocking pool's queue of writes: a commit waiting for the disk holds up no other
// task, and the lines handed on behind it are written even when the process ends.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/model/segment.hpp"
#include "qx/rt/cancellation_token.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/store/store_error.hpp"

namespace qx::store {
class Store;
}

namespace qx::engine {

// Stores one segment of a meeting (the store's segment upsert).
using SegmentUpsert = std::function<store::StoreResult<bool>(std::string_view meeting_id, const Segment& segment)>;

// The session's writer task over the local store's segment upsert.
[[nodiscard]] boost::asio::awaitable<void> store_writer_task(std::string meeting_id, rt::MpscReceiver<Segment> rx,
                                                             std::shared_ptr<store::Store> store,
                                                             rt::CancellationToken cancel);

// The same loop over any upsert (a test's), each run in place.
[[nodiscard]] boost::asio::awaitable<void> segment_writer_loop(std::string meeting_id, rt::MpscReceiver<Segment> rx,
                                                               SegmentUpsert upsert, rt::CancellationToken cancel);

// The store writer's loop over any upsert: each line goes on at once to a queue of writes
// on the blocking pool (rt::BlockingQueue), so that a slow commit holds no runtime thread
// and what is queued behind it is blocking work the process's last step waits for; the
// task ends once those writes have run, even when cancelled (one write at a time, in
// queue order, none after the task).
[[nodiscard]] boost::asio::awaitable<void> pooled_segment_writer_loop(std::string meeting_id,
                                                                      rt::MpscReceiver<Segment> rx,
                                                                      SegmentUpsert upsert,
                                                                      rt::CancellationToken cancel);

}  // namespace qx::engine
