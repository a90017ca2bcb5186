#include "qx/engine/segment_writer.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/rt/blocking_exit.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::engine {
namespace {

namespace asio = boost::asio;

Segment line(std::string id, std::string target) {
    Segment s;
    s.id = std::move(id);
    s.target_text = std::move(target);
    s.stability = Stability::Final;
    return s;
}

// Runs the writer loop over a recording upsert that fails for the listed calls.
class SegmentWriterTest : public ::testing::Test {
protected:
    void start() {
        SegmentUpsert upsert = [this](std::string_view meeting, const Segment& seg) -> store::StoreResult<bool> {
            ++calls_;
            if (calls_ == fail_call_) return std::unexpected(store::StoreError::sqlite(5, "database is locked"));
            meetings_.emplace_back(meeting);
            stored_.push_back(seg);
            return true;
        };
        asio::co_spawn(ioc_, segment_writer_loop("m1", std::move(rx_), std::move(upsert), cancel_),
                       [this](std::exception_ptr e) {
                           ended_ = true;
                           failure_ = e;
                       });
        rt::run_until_idle(ioc_);
    }

    rt::MpscSender<Segment> tx_;
    rt::MpscReceiver<Segment> rx_ = [this] {
        auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
        tx_ = std::move(tx);
        return std::move(rx);
    }();
    rt::CancellationToken cancel_;
    int calls_ = 0;
    int fail_call_ = 0;  // 1-based call number that fails; 0: none
    std::vector<std::string> meetings_;
    std::vector<Segment> stored_;
    bool ended_ = false;
    std::exception_ptr failure_;
    asio::io_context ioc_;  // last: a task still pending goes before the state it uses
};

TEST_F(SegmentWriterTest, WritesInQueueOrderAndEndsWhenTheSendersAreGone) {
    start();
    Segment fin = line("them-1", "draft");
    Segment polished = fin;
    polished.polished_target = "Polished.";
    Segment labelled = polished;
    labelled.speaker = Speaker{"v1", std::nullopt};
    ASSERT_TRUE(tx_.try_send(fin));
    ASSERT_TRUE(tx_.try_send(polished));
    rt::run_until_idle(ioc_);
    ASSERT_TRUE(tx_.try_send(labelled));
    ASSERT_TRUE(tx_.try_send(line("me-2", "other")));
    tx_.reset();  // queued items are still written before the writer ends
    rt::run_until_idle(ioc_);

    EXPECT_TRUE(ended_);
    EXPECT_FALSE(failure_);
    EXPECT_EQ(stored_, (std::vector<Segment>{fin, polished, labelled, line("me-2", "other")}));
    EXPECT_EQ(meetings_, std::vector<std::string>(4, "m1"));
}

TEST_F(SegmentWriterTest, LogsAndSkipsAFailedWrite) {
    qx::testing::LogCapture logs;
    fail_call_ = 2;
    for (const char* id : {"them-1", "them-2", "them-3"}) ASSERT_TRUE(tx_.try_send(line(id, id)));
    start();

    ASSERT_EQ(stored_.size(), 2u);
    EXPECT_EQ(stored_[0].id, "them-1");
    EXPECT_EQ(stored_[1].id, "them-3");
    EXPECT_FALSE(ended_);  // still waiting for more
    auto warnings = logs.find("failed to record segment");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::warn);
    EXPECT_EQ(warnings[0].target, "qx_engine::engine");
    ASSERT_NE(warnings[0].field("error"), nullptr);
    EXPECT_EQ(*warnings[0].field("error"), "sqlite: database is locked");
}

TEST_F(SegmentWriterTest, CancellationEndsAtOnceWithoutWritingWhatIsQueued) {
    start();
    for (const char* id : {"them-1", "them-2", "them-3"}) ASSERT_TRUE(tx_.try_send(line(id, id)));
    cancel_.cancel();
    rt::run_until_idle(ioc_);

    EXPECT_TRUE(ended_);
    EXPECT_FALSE(failure_);
    EXPECT_TRUE(stored_.empty());
    // The receiver is gone with the task: later sends are dropped.
    EXPECT_TRUE(tx_.is_closed());
}

TEST_F(SegmentWriterTest, CancellationWhileIdleEndsTheTask) {
    start();
    EXPECT_FALSE(ended_);
    cancel_.cancel();
    rt::run_until_idle(ioc_);
    EXPECT_TRUE(ended_);
    EXPECT_FALSE(failure_);
}

TEST(StoreWriterTask, KeepsTheLatestCopyOfEachLineInTheStore) {
    qx::testing::TempDir dir;
    rt::VirtualClock clock;
    auto opened = store::Store::open(dir.path() / "qx.db", clock);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<store::Store> db = *opened;
    ASSERT_TRUE(db->insert_meeting(store::NewMeeting{.id = "m1", .title = "Weekly", .app_name = "Call",
                                                     .started_at = clock.unix_ms()}));

    asio::io_context ioc;
    auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
    bool ended = false;
    asio::co_spawn(ioc, store_writer_task("m1", std::move(rx), db, rt::CancellationToken{}),
                   [&](std::exception_ptr) { ended = true; });
    Segment fin = line("them-1", "draft");
    Segment polished = fin;
    polished.polished_target = "Polished.";
    Segment labelled = polished;
    labelled.speaker = Speaker{"v1", std::nullopt};
    for (const Segment& s : {fin, line("me-2", "mine"), polished, labelled}) ASSERT_TRUE(tx.try_send(s));
    tx.reset();
    ioc.run();  // the writes run off the io threads; the task ends after the last

    EXPECT_TRUE(ended);
    auto stored = db->list_segments("m1");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, (std::vector<Segment>{labelled, line("me-2", "mine")}));
}

// The store writer's commits run on the blocking pool. A session cancelled while one runs
// ends its writer only once that commit and the lines already handed on behind it are
// written (the stop writes the final lines next), in their order.
TEST(PooledSegmentWriter, CancelledDuringAWriteEndsOnceTheWritesHandedOnHaveRun) {
    asio::io_context ioc;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> begun;
    std::future<void> started = begun.get_future();
    std::mutex mutex;
    std::vector<std::string> written;  // guarded by mutex
    std::atomic<bool> first{true};
    SegmentUpsert upsert = [&](std::string_view, const Segment& seg) -> store::StoreResult<bool> {
        if (first.exchange(false)) {
            begun.set_value();
            released.wait();
        }
        std::lock_guard lock(mutex);
        written.push_back(seg.id);
        return true;
    };
    auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
    rt::CancellationToken cancel;
    bool ended = false;
    auto loop = pooled_segment_writer_loop("m1", std::move(rx), std::move(upsert), cancel);
    asio::co_spawn(ioc, std::move(loop), [&](std::exception_ptr) { ended = true; });
    for (const char* id : {"them-1", "them-2"}) ASSERT_TRUE(tx.try_send(line(id, id)));
    rt::run_until_idle(ioc);
    started.wait();
    cancel.cancel();
    rt::run_until_idle(ioc);
    EXPECT_FALSE(ended);  // the first commit still runs

    release.set_value();
    ioc.run();  // until the writer ends
    EXPECT_TRUE(ended);
    std::lock_guard lock(mutex);
    EXPECT_EQ(written, (std::vector<std::string>{"them-1", "them-2"}));
}

// The application ends its runtime, and with it the writer task, when a stop outlasts
// its bound; the process's last step then waits for the commit in progress and for the
// lines queued behind it, which are written in their order.
// Runs the pooled writer over a first commit that takes long, with two lines queued
// behind it, ends the runtime (the writer task goes with it) while the commit runs, and
// ends the process as the application does. Each write says so on standard error.
[[noreturn]] void end_during_a_slow_commit() {
    std::atomic<bool> begun{false};
    SegmentUpsert upsert = [&](std::string_view, const Segment& seg) -> store::StoreResult<bool> {
        if (!begun.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string said = "stored " + seg.id + "\n";
        (void)!::write(2, said.data(), said.size());
        return true;
    };
    {
        asio::io_context ioc;
        auto [tx, rx] = rt::Mpsc<Segment>::unbounded();
        asio::co_spawn(ioc, pooled_segment_writer_loop("m1", std::move(rx), std::move(upsert), {}), asio::detached);
        for (const char* id : {"them-1", "them-2", "me-3"}) (void)tx.try_send(line(id, id));
        while (!begun) ioc.run_for(std::chrono::milliseconds(5));
        ioc.poll();
    }
    std::_Exit(rt::end_blocking_work(7, std::chrono::seconds(5)));
}

// The application ends its runtime, and with it the writer task, when a stop outlasts
// its bound; the process's last step then waits for the commit in progress and for the
// lines queued behind it, which are written in their order.
TEST(PooledSegmentWriterDeathTest, TheLastStepWritesWhatWasQueuedBehindASlowCommit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_during_a_slow_commit(), ::testing::ExitedWithCode(7),
                "stored them-1\nstored them-2\nstored me-3\n");
}

}  // namespace
}  // namespace qx::engine
