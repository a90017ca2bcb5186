#include "qx/engine/segment_writer.hpp"

#include <utility>
#include <variant>

#include "qx/log.hpp"
#include "qx/rt/select.hpp"
#include "qx/store/store.hpp"

namespace qx::engine {

boost::asio::awaitable<void> store_writer_task(std::string meeting_id, rt::MpscReceiver<Segment> rx,
                                               std::shared_ptr<store::Store> store, rt::CancellationToken cancel) {
    SegmentUpsert upsert = [store = std::move(store)](std::string_view id, const Segment& segment) {
        return store->upsert_segment(id, segment);
    };
    co_await segment_writer_loop(std::move(meeting_id), std::move(rx), std::move(upsert), std::move(cancel));
}

boost::asio::awaitable<void> segment_writer_loop(std::string meeting_id, rt::MpscReceiver<Segment> rx,
                                                 SegmentUpsert upsert, rt::CancellationToken cancel) {
    for (;;) {
        // Cancellation is looked at first, so a cancelled session writes nothing more.
        auto next = co_await rt::select(rt::biased, rt::on_cancel(cancel), rt::on_recv(rx));
        if (next.index() == 0) co_return;
        auto& segment = std::get<1>(next);
        if (!segment) co_return;  // every sender gone, nothing left
        // A short SQLite transaction, run in place; a failure costs this write only.
        if (auto stored = upsert(meeting_id, *segment); !stored) {
            log::warn("qx_engine::engine", "failed to record segment",
                      {{"error", log::Display{stored.error().message()}}});
        }
    }
}

}  // namespace qx::engine
