#include "qx/engine/segment_writer.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qx/log.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/store/store.hpp"

namespace qx::engine {

namespace {

// Stores one segment and reports whether it went in.
using SegmentWrite = std::function<boost::asio::awaitable<store::StoreResult<bool>>(std::string_view meeting_id,
                                                                                   const Segment& segment)>;

boost::asio::awaitable<void> write_loop(std::string meeting_id, rt::MpscReceiver<Segment> rx, SegmentWrite write,
                                        rt::CancellationToken cancel) {
    for (;;) {
        // Cancellation is looked at first, so a cancelled session writes nothing more.
        auto next = co_await rt::select(rt::biased, rt::on_cancel(cancel), rt::on_recv(rx));
        if (next.index() == 0) co_return;
        auto& segment = std::get<1>(next);
        if (!segment) co_return;  // every sender gone, nothing left
        // A failure costs this write only.
        const std::string_view id = meeting_id;
        if (auto stored = co_await write(id, *segment); !stored) {
            log::warn("qx_engine::engine", "failed to record segment",
                      {{"error", log::Display{stored.error().message()}}});
        }
    }
}

}  // namespace

boost::asio::awaitable<void> store_writer_task(std::string meeting_id, rt::MpscReceiver<Segment> rx,
                                               std::shared_ptr<store::Store> store, rt::CancellationToken cancel) {
    SegmentUpsert upsert = [store = std::move(store)](std::string_view id, const Segment& segment) {
        return store->upsert_segment(id, segment);
    };
    co_await pooled_segment_writer_loop(std::move(meeting_id), std::move(rx), std::move(upsert), std::move(cancel));
}

boost::asio::awaitable<void> segment_writer_loop(std::string meeting_id, rt::MpscReceiver<Segment> rx,
                                                 SegmentUpsert upsert, rt::CancellationToken cancel) {
    // A short SQLite transaction, run in place.
    SegmentWrite write = [upsert = std::move(upsert)](std::string_view id,
                                                      const Segment& segment) -> boost::asio::awaitable<store::StoreResult<bool>> {
        co_return upsert(id, segment);
    };
    co_await write_loop(std::move(meeting_id), std::move(rx), std::move(write), std::move(cancel));
}

boost::asio::awaitable<void> pooled_segment_writer_loop(std::string meeting_id, rt::MpscReceiver<Segment> rx,
                                                        SegmentUpsert upsert, rt::CancellationToken cancel) {
    // A commit waits for the disk (its fsync), which may take long under load: it runs on
    // the blocking pool, so that the session's other tasks keep their ticks meanwhile.
    // The task waits for each write to end, even when cancelled, so writes stay one at
    // a time and in queue order, and none lands after the task is over.
    SegmentWrite write = [upsert = std::move(upsert)](std::string_view id,
                                                      const Segment& segment) -> boost::asio::awaitable<store::StoreResult<bool>> {
        // The job owns what it uses: when the application ends while a commit runs, the
        // waiting task goes with its io_context, and the job finishes on its own.
        auto job = [upsert, id = std::string(id), segment] { return upsert(id, segment); };
        auto done = co_await rt::spawn_blocking_to_end(std::move(job));
        if (!done) co_return std::unexpected(store::StoreError::io(done.error().message));
        co_return std::move(*done);
    };
    co_await write_loop(std::move(meeting_id), std::move(rx), std::move(write), std::move(cancel));
}

}  // namespace qx::engine
