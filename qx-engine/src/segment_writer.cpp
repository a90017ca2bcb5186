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

void log_failed_write(const store::StoreError& error) {
    log::warn("qx_engine::engine", "failed to record segment", {{"error", log::Display{error.message()}}});
}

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
        if (auto stored = co_await write(id, *segment); !stored) log_failed_write(stored.error());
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
    // Each line taken from the queue goes on at once to the pool's queue of writes, which
    // runs them one at a time, in order: when the application ends while a commit runs,
    // the lines behind it are blocking work the process's last step waits for, not lines
    // of a task the ending runtime drops. The task ends once its writes have run, even
    // when cancelled, so that none lands after the task is over.
    rt::BlockingQueue writes;
    SegmentWrite write = [&writes, upsert = std::move(upsert)](
                             std::string_view id, const Segment& segment) -> boost::asio::awaitable<store::StoreResult<bool>> {
        // The job owns what it uses: it may run after the task has gone with its io_context.
        writes.post([upsert, id = std::string(id), segment] {
            if (auto stored = upsert(id, segment); !stored) log_failed_write(stored.error());
        });
        co_return true;
    };
    co_await write_loop(std::move(meeting_id), std::move(rx), std::move(write), std::move(cancel));
    co_await writes.drained();
}

}  // namespace qx::engine
