/*
 * Feeds run events to QuitSequence and checks which steps follow, in what order, and whether the
 * exit is held back. QuitTest records its hooks in one list and drives the runtime and a virtual
 * clock from the test thread, so limits of seconds pass at once. An exit request is held back by
 * returning true, and the quit then ends by requesting the exit again; an exit event is dealt with
 * inside the call, through block_on. EngineQuitTest takes both paths with an engine and a live
 * session, and BlockOn tests the blocking helper against a runtime on another thread.
 */
#include "qx/desktop/shell/quit_sequence.hpp"

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/rt/oneshot.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "session_fixture.hpp"

namespace qx::desktop {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qx::testing::LogCapture;
using Level = qx::log::Level;

// Hooks that record the order of the steps; the stop waits for a gate when asked to.
class QuitTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    // Builds a new sequence with no memory of an earlier quit. The hooks read the gates and the
    // throw flags when they run, not here, and hooks left out stay empty to stand for a missing
    // engine or updater.
    std::shared_ptr<QuitSequence> make(bool with_engine = true, bool with_updater = true) {
        QuitHooks hooks;
        if (with_engine) {
            hooks.stop_session = [this]() -> awaitable<void> {
                steps.push_back("stop");
                // Throwing before "stopped" is recorded lets a test tell a stop that failed or
                // hangs from one that ran to its end.
                if (stop_throws) throw std::runtime_error("store closed");
                if (stop_gate) (void)co_await stop_gate->recv();
                steps.push_back("stopped");
            };
            hooks.shutdown = [this] { steps.push_back("shutdown"); };
        }
        if (with_updater) {
            hooks.install_pending_update = [this]() -> awaitable<void> {
                steps.push_back("install");
                if (install_throws) throw std::runtime_error("disk full");
                // "installed" is recorded only with a gate, so tests without one see a single
                // "install" entry.
                if (install_gate) {
                    (void)co_await install_gate->recv();
                    steps.push_back("installed");
                }
            };
        }
        // Calls back into on_run_event from within the hook, as an event loop would. The result is
        // negated: true in passed means that the repeated request was let through.
        hooks.request_exit = [this](std::int32_t code) {
            steps.push_back("exit:" + std::to_string(code));
            // The framework raises a new exit request, which must now pass.
            passed.push_back(!quit->on_run_event(ExitRequested{code}));
        };
        hooks.show_main_window = [this] { steps.push_back("show main"); };
        // The exit event blocks the main thread; here the test thread drives the runtime
        // and the clock until the block has ended.
        hooks.block_on = [this](awaitable<void> op) {
            // Gives the void operation a result, so that start has a value to hand back once it
            // has ended.
            auto wrapped = [](awaitable<void> o) -> awaitable<bool> {
                co_await std::move(o);
                co_return true;
            };
            auto done = start(wrapped(std::move(op)));
            // The operation first runs as far as it can without time passing; after that the clock
            // moves in steps of one second, so a wait of 3 s takes three rounds.
            rt::run_until_idle(ioc);
            while (!done->done) clock.advance(ioc, 1s);
            if (done->error) std::rethrow_exception(done->error);  // as block_on does
        };
        // The hooks reach the sequence through this member, so it has to be set before any event
        // is sent.
        quit = std::make_shared<QuitSequence>(std::move(hooks), ioc.get_executor(), &clock);
        return quit;
    }

    rt::VirtualClock clock;
    // Kept by the fixture because the request_exit hook calls back into it.
    std::shared_ptr<QuitSequence> quit;
    std::vector<std::string> steps;
    // One entry for each exit the sequence asked for, so its length also shows that the exit was
    // asked for once.
    std::vector<bool> passed;
    // While set, the stop waits here until the test sends a value; unset, it ends at once.
    std::optional<rt::OneshotReceiver<bool>> stop_gate;
    std::optional<rt::OneshotReceiver<bool>> install_gate;
    bool install_throws = false;
    bool stop_throws = false;
};

TEST_F(QuitTest, AnExitRequestIsHeldBackUntilStopAndInstallAreDone) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> code;
        std::string exit;
    };
    // A request without a code leaves with 0, and a given code is carried through to the final
    // exit.
    const Case cases[] = {{"no code", std::nullopt, "exit:0"}, {"code 3", 3, "exit:3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        passed.clear();
        // Each case needs its own sequence: one that has finished its quit lets later requests
        // pass.
        make();
        LogCapture logs;
        EXPECT_TRUE(quit->on_run_event(ExitRequested{c.code}));
        EXPECT_TRUE(logs.contains(Level::info, "qx_desktop_lib", "quitting: stopping the session first"));
        rt::run_until_idle(ioc);
        // The order matters: the engine shuts down only after its session has stopped, and the
        // update is installed after both, just before the exit.
        EXPECT_EQ(steps, (std::vector<std::string>{"stop", "stopped", "shutdown", "install", c.exit}));
        EXPECT_EQ(passed, std::vector<bool>{true});
        EXPECT_TRUE(quit->session_stopped_for_quit());
        EXPECT_FALSE(quit->on_run_event(ExitEvent{}));  // nothing more to do
        EXPECT_TRUE(logs.find("quit: session did not stop in time").empty());
    }
}

TEST_F(QuitTest, AHangingStopIsGivenUpAfterFiveSeconds) {
    auto [gate_tx, gate_rx] = rt::Oneshot<bool>::channel();
    stop_gate = std::move(gate_rx);
    make();
    LogCapture logs;
    EXPECT_TRUE(quit->on_run_event(ExitRequested{7}));
    rt::run_until_idle(ioc);
    // One millisecond short of the limit: 4999 ms here and 1 ms below make exactly 5 s, so the
    // test pins the limit from both sides.
    clock.advance(ioc, 4999ms);
    EXPECT_EQ(steps, std::vector<std::string>{"stop"});
    EXPECT_FALSE(quit->session_stopped_for_quit());
    // Another request meanwhile is held back too, and starts nothing: the quit under way
    // exits.
    EXPECT_TRUE(quit->on_run_event(ExitRequested{7}));
    rt::run_until_idle(ioc);
    clock.advance(ioc, 1ms);
    EXPECT_EQ(logs.find("quit: session did not stop in time").size(), 1u);
    EXPECT_TRUE(logs.contains(Level::warn, "qx_desktop_lib", "quit: session did not stop in time"));
    // No "stopped" here: the stop was still waiting at its gate when the quit went on without it.
    // The second request added neither a step nor a second exit.
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "shutdown", "install", "exit:7"}));
    EXPECT_EQ(passed, std::vector<bool>{true});
    // Well past the limit, nothing fires again: the steps and the warning count stay as they were.
    clock.advance(ioc, 10s);
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "shutdown", "install", "exit:7"}));
    EXPECT_EQ(logs.find("quit: session did not stop in time").size(), 1u);
    (void)gate_tx.send(true);
    // Lets anything still waiting at the gate finish while the fixture it refers to is alive.
    rt::run_until_idle(ioc);
}

TEST_F(QuitTest, WithoutEngineOrUpdaterTheQuitGoesStraightOn) {
    // With these hooks empty the sequence has to skip their steps instead of calling them.
    make(false, false);
    EXPECT_TRUE(quit->on_run_event(ExitRequested{}));
    rt::run_until_idle(ioc);
    EXPECT_EQ(steps, std::vector<std::string>{"exit:0"});
    EXPECT_EQ(passed, std::vector<bool>{true});
}

TEST_F(QuitTest, TheExitEventRunsTheStepsBeforeTheLoopEnds) {
    auto [gate_tx, gate_rx] = rt::Oneshot<bool>::channel();
    stop_gate = std::move(gate_rx);
    make();
    LogCapture logs;
    EXPECT_FALSE(quit->on_run_event(ExitEvent{}));  // returns only once the block is done
    EXPECT_TRUE(logs.contains(Level::info, "qx_desktop_lib", "exiting: stopping the session first"));
    EXPECT_TRUE(logs.contains(Level::warn, "qx_desktop_lib", "quit: session did not stop in time"));
    // The stop hangs at its gate, so the clock loop in block_on runs into the five-second limit.
    // No "exit:" entry follows, as the loop is already ending and there is no exit left to ask
    // for.
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "shutdown", "install"}));  // no exit request
    EXPECT_TRUE(quit->session_stopped_for_quit());
    (void)gate_tx.send(true);
    rt::run_until_idle(ioc);
}

// The display goes while a quit runs (a logout that first asked to quit): the exit event,
// which cannot be held back, waits for that quit's stop and install instead of running a
// second stop beside it or letting the process end in the middle of the install.
TEST_F(QuitTest, AnExitThatCannotBeHeldBackWaitsForTheQuitUnderWay) {
    for (const bool during_install : {false, true}) {
        SCOPED_TRACE(during_install ? "during the install" : "during the stop");
        steps.clear();
        passed.clear();
        auto [gate_tx, gate_rx] = rt::Oneshot<bool>::channel();
        if (during_install) {
            install_gate = std::move(gate_rx);
            // The fixture outlives the loop's rounds, so the used gate of the round before is
            // cleared; otherwise this round's stop would wait on it as well.
            stop_gate.reset();
        } else {
            stop_gate = std::move(gate_rx);
            install_gate.reset();
        }
        make();
        LogCapture logs;
        EXPECT_TRUE(quit->on_run_event(ExitRequested{}));
        rt::run_until_idle(ioc);
        EXPECT_EQ(steps.back(), during_install ? "install" : "stop");
        EXPECT_TRUE(quit->quit_under_way());
        // The step under way ends 3 s later.
        auto release = [](rt::VirtualClock& c, rt::OneshotSender<bool> tx) -> awaitable<void> {
            co_await rt::sleep(c, 3s);
            (void)tx.send(true);
        };
        // Has to be spawned before the exit event, which blocks this thread. Its 3 s pass inside
        // block_on and stay below the stop's limit of 5 s, so the step ends normally.
        boost::asio::co_spawn(ioc, release(clock, std::move(gate_tx)), boost::asio::detached);
        EXPECT_FALSE(quit->on_run_event(ExitEvent{}));
        EXPECT_TRUE(logs.contains(Level::info, "qx_desktop_lib", "exiting: waiting for the quit under way"));
        const std::vector<std::string> done =
            during_install ? std::vector<std::string>{"stop", "stopped", "shutdown", "install", "installed", "exit:0"}
                           : std::vector<std::string>{"stop", "stopped", "shutdown", "install", "exit:0"};
        // Each step appears once, and "exit:0" comes from the quit that was already running, not
        // from the exit event.
        EXPECT_EQ(steps, done);
        EXPECT_TRUE(logs.find("exiting: stopping the session first").empty());
        EXPECT_TRUE(logs.find("exiting: the quit under way did not end in time").empty());
    }
}

// An install that does not end holds the exit event back for the quit's limits only.
TEST_F(QuitTest, TheExitEventWaitsForTheQuitUnderWayWithinItsLimits) {
    auto [gate_tx, gate_rx] = rt::Oneshot<bool>::channel();
    install_gate = std::move(gate_rx);
    make();
    LogCapture logs;
    EXPECT_TRUE(quit->on_run_event(ExitRequested{}));
    rt::run_until_idle(ioc);
    // Taken after the quit has reached its install, so the difference below measures the wait of
    // the exit event alone.
    const auto from = clock.now();
    EXPECT_FALSE(quit->on_run_event(ExitEvent{}));
    EXPECT_GE(clock.now() - from, kQuitWaitLimit);
    // The clock moves in whole seconds while blocked, so the wait may run slightly over the limit;
    // the 2 s leave room for that.
    EXPECT_LT(clock.now() - from, kQuitWaitLimit + 2s);
    EXPECT_EQ(logs.find("exiting: the quit under way did not end in time").size(), 1u);
    // Neither "installed" nor an exit: the event gave up waiting while the install was still at
    // its gate.
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "stopped", "shutdown", "install"}));
    (void)gate_tx.send(true);
    rt::run_until_idle(ioc);
}

TEST_F(QuitTest, AFailingStepIsLoggedAndTheApplicationExitsAnyway) {
    install_throws = true;
    make();
    LogCapture logs;
    // Through a held-back exit request: the quit task fails in its install step.
    EXPECT_TRUE(quit->on_run_event(ExitRequested{4}));
    rt::run_until_idle(ioc);
    // The failure comes after the stop and the shutdown, and the exit keeps the code of the
    // request, 4.
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "stopped", "shutdown", "install", "exit:4"}));
    EXPECT_EQ(passed, std::vector<bool>{true});
    auto failed = logs.find("quit task failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::error);
    EXPECT_EQ(failed[0].target, "qx_desktop_lib");
    EXPECT_EQ(*failed[0].field("error"), "disk full");

    // Through the exit event: the failure does not escape into the event loop.
    steps.clear();
    // install_throws is still set, so the new sequence fails in the same step.
    make();
    logs.clear();
    EXPECT_FALSE(quit->on_run_event(ExitEvent{}));
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "stopped", "shutdown", "install"}));
    EXPECT_EQ(logs.find("quit task failed").size(), 1u);
    // Reports the session as stopped although the install failed: the two are separate outcomes.
    EXPECT_TRUE(quit->session_stopped_for_quit());
}

TEST_F(QuitTest, AFailingStopIsLoggedAndTheQuitGoesOn) {
    stop_throws = true;
    make();
    LogCapture logs;
    EXPECT_TRUE(quit->on_run_event(ExitRequested{5}));
    rt::run_until_idle(ioc);
    // A failing stop is contained in its own step, so shutdown and install still run. It gets its
    // own log line and counts neither as a timeout nor as a failed quit task.
    EXPECT_EQ(steps, (std::vector<std::string>{"stop", "shutdown", "install", "exit:5"}));
    auto failed = logs.find("quit: session stop failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, Level::error);
    EXPECT_EQ(failed[0].target, "qx_desktop_lib");
    EXPECT_EQ(*failed[0].field("error"), "store closed");
    EXPECT_TRUE(logs.find("quit: session did not stop in time").empty());
    EXPECT_TRUE(logs.find("quit task failed").empty());
}

TEST_F(QuitTest, ReopenShowsTheMainWindowAndOtherEventsDoNothing) {
    make();
    EXPECT_FALSE(quit->on_run_event(ReopenEvent{}));
    EXPECT_FALSE(quit->on_run_event(OtherRunEvent{}));
    rt::run_until_idle(ioc);
    EXPECT_EQ(steps, std::vector<std::string>{"show main"});
}

TEST(BlockOn, WaitsForTheRuntimeAndPassesExceptionsOn) {
    boost::asio::io_context runtime;
    // Without the guard, run() would return at once for lack of work, and block_on would wait for
    // a runtime that no longer runs.
    auto work = boost::asio::make_work_guard(runtime);
    std::thread runner([&] { runtime.run(); });
    int ran = 0;
    // The counter is passed as a parameter, which the coroutine keeps in its own frame; a capture
    // would live in the temporary lambda instead.
    block_on(runtime.get_executor(), [](int& n) -> awaitable<void> {
        ++n;
        co_return;
    }(ran));
    EXPECT_EQ(ran, 1);
    EXPECT_THROW(block_on(runtime.get_executor(), []() -> awaitable<void> {
                     // The unreachable co_return below makes this lambda a coroutine. Without it
                     // the exception would leave while the argument is being built, before
                     // block_on is entered.
                     throw std::runtime_error("stop failed");
                     co_return;
                 }()),
                 std::runtime_error);
    // Releasing the guard lets run() return; joining before that would wait forever.
    work.reset();
    runner.join();
}

// The real engine: a live session is stopped before the exit goes through.
class EngineQuitTest : public ::testing::Test, public engine::test::SessionRig {
protected:
    EngineQuitTest() { engine = std::make_shared<engine::Engine>(std::move(parts), Settings::defaults()); }

    // Wires the sequence to the engine without an updater or a main window, and with no clock
    // passed, so the virtual clock plays no part here.
    std::shared_ptr<QuitSequence> make() {
        return std::make_shared<QuitSequence>(
            QuitHooks{.stop_session = engine_stop(engine),
                      .shutdown = [e = engine] { e->shutdown_token().cancel(); },
                      .request_exit = [this](std::int32_t code) { exit_code.set_value(code); },
                      .block_on = [this](awaitable<void> op) { block_on(ioc.get_executor(), std::move(op)); }},
            ioc.get_executor());
    }

    // A promise takes one value and set_value throws on a second, so this also relies on the exit
    // being requested once.
    std::promise<std::int32_t> exit_code;
};

TEST_F(EngineQuitTest, ALiveSessionIsStoppedBeforeTheExit) {
    auto started = run(engine->start_session(engine::test::zh_en_request(false)));
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
    ASSERT_EQ(engine->state().status, engine::SessionStatus::Live);
    auto quit = make();
    EXPECT_TRUE(quit->on_run_event(ExitRequested{3}));
    // Blocks this thread until the hook has delivered the code, which makes the state checks after
    // it free of races with the quit.
    EXPECT_EQ(exit_code.get_future().get(), 3);
    EXPECT_EQ(engine->state().status, engine::SessionStatus::Idle);
    EXPECT_TRUE(engine->shutdown_token().is_cancelled());
    // The hook here only stores the code, so the test raises the repeated request itself and
    // checks that it now passes.
    EXPECT_FALSE(quit->on_run_event(ExitRequested{3}));
}

TEST_F(EngineQuitTest, TheExitEventStopsALiveSessionOnTheSpot) {
    auto started = run(engine->start_session(engine::test::zh_en_request(false)));
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
    auto quit = make();
    // The call returns after the blocked stop has ended, so the state can be checked at once, with
    // no future to wait for.
    EXPECT_FALSE(quit->on_run_event(ExitEvent{}));
    EXPECT_EQ(engine->state().status, engine::SessionStatus::Idle);
    EXPECT_TRUE(quit->session_stopped_for_quit());
}

}  // namespace
}  // namespace qx::desktop
