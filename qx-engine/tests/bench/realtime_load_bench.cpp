// Whether speech keeps flowing when the machine is busy, and how much delay the client
// itself adds: a whole two-way session at real time (the fake audio backend, the mock
// provider, two runtime threads over an io_context with the application's concurrency
// hint of one), measured twice in one run: alone, then with the machine loaded (one
// thread per core spinning at normal priority, and one allocating and freeing memory;
// testing/machine_load.hpp). Beside the session the runtime carries what the application
// runs beside one: the account's profile refresh and the sync worker (signed in, against a
// fake product server on 127.0.0.1, so the live meeting's lines are uploaded as they come)
// and an event sink that writes every event as JSON text, as the application's does; work
// queued behind another task shows in the ticks. For each stretch and direction it prints:
//
//   ticks     how late the 20 ms ticks ran against their grid (median, 99th percentile,
//             maximum, ms) and how many came more than one period late
//   uplink    from a block's instant on the device's grid (when it was due, not when
//             the audio thread woke) to its resampled audio's hand-over to the
//             provider's audio queue (the oldest frame of each tick), ms
//   downlink  from the provider's sending of translated speech to the render block that
//             plays its first frame (the listening output for "them", the virtual
//             microphone's feed for "me"), ms
//   design    the part of each delay fixed by design (flow_times.hpp)
//   lost      frames lost on the way, as counted where they are lost: the capture
//             rings, the provider's audio queue, the output ring (listen or speak
//             queue), the render sources' latency caps, the device blocks missed by
//             this direction's capture and render (the backend's thread woke a whole
//             period late: 480 frames each)
//             and the render underruns (frames of a block no input could fill); the
//             total is what a listener would miss
// The downlink has one figure per translated utterance (the mock speaks one every 4 s of
// audio): its count `n` stands beside it, and with few the 99th percentile is the maximum.
//
// Times come from the flow probe (qx/flow_probe.hpp), which the application does not
// install. The goals, loaded: ticks ≤ 5 ms late at the 99th percentile and never more
// than a period; nothing lost; client delay ≤ 30 ms per direction at the 99th percentile.
// Nothing here asserts them: a shared machine's figures move from run to run, so
// compare runs made side by side.
//
// Real-time priority (qx/realtime_priority.hpp), permitted here as root, often not on a
// user's machine, where every thread stays at normal priority as in /0: /0 none; /1 the
// backend's audio thread, as the application asks for it (the runtime threads always run
// at normal priority).
//
// Environment:
//   QX_BENCH_LOAD_WARMUP_S  seconds of session before the first stretch (default 10)
//   QX_BENCH_LOAD_S         seconds of each stretch (default 30)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_support.hpp"
#include "bench/flow_times.hpp"
#include "qx/audio/fake_backend.hpp"
#include "qx/audio/render_source.hpp"
#include "qx/engine/account_access.hpp"
#include "qx/engine/engine.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/engine/provider_session_run.hpp"
#include "qx/flow_probe.hpp"
#include "qx/realtime_priority.hpp"
#include "qx/account/account.hpp"
#include "qx/account/product.hpp"
#include "qx/account/profile_refresh.hpp"
#include "qx/account/token_store.hpp"
#include "qx/keychain/memory_key_store.hpp"
#include "qx/sync/sync_worker.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/machine_load.hpp"
#include "qx/testing/recording_window_events.hpp"
#include "qx/testing/temp_dir.hpp"
#include "qx/thread_name.hpp"
#include "session_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace qx;
using namespace qx::engine::bench;

constexpr unsigned kRuntimeThreads = 2;  // as the application runs them
constexpr const char* kDirections[2] = {"them", "me"};

double seconds_from_env(const char* name, double fallback) {
    if (const char* v = std::getenv(name)) return std::max(1.0, std::atof(v));
    return fallback;
}

// The fake backend, telling the probe which sink and which source is which direction's
// and keeping their counters.
class ProbedBackend final : public engine::test::ForwardingBackend {
public:
    ProbedBackend(std::shared_ptr<audio::FakeBackend> fake, FlowTimes& times)
        : ForwardingBackend(std::move(fake)), times_(times) {}

    std::shared_ptr<audio::StreamCounters> meeting, microphone, listening, feed;

    std::string debug() const override { return "ProbedBackend"; }
    StreamResult open_meeting_capture(const audio::MeetingTarget& t, std::unique_ptr<audio::CaptureSink> s) override {
        meeting = s->counters();
        times_.sinks[0] = meeting.get();
        return inner->open_meeting_capture(t, std::move(s));
    }
    StreamResult open_voice_io(std::unique_ptr<audio::CaptureSink> m, std::unique_ptr<audio::RenderSource> l) override {
        if (m) microphone = m->counters();
        if (l) listening = l->counters();
        times_.sinks[1] = microphone.get();
        times_.sources[0] = listening.get();
        return inner->open_voice_io(std::move(m), std::move(l));
    }
    StreamResult open_virtual_mic_feed(std::unique_ptr<audio::RenderSource> s) override {
        feed = s->counters();
        times_.sources[1] = feed.get();
        return inner->open_virtual_mic_feed(std::move(s));
    }

private:
    FlowTimes& times_;
};

// An event sink as the application's: every event with a name is written as its JSON
// text (the windows that would get it are left out).
class JsonEventSink final : public engine::EventSink {
public:
    void emit(engine::UiEvent event) override {
        events_.fetch_add(1, std::memory_order_relaxed);
        if (event.is<engine::UiEvent::Ui>()) return;
        const std::string payload = event.payload().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        bytes_.fetch_add(event.name().size() + payload.size(), std::memory_order_relaxed);
    }
    [[nodiscard]] std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> events_{0};
    std::atomic<std::uint64_t> bytes_{0};
};

// What the application runs beside a session on its runtime: the account's profile
// refresh and the sync worker, signed in as "u1" against a fake product server.
class BesideTheSession {
public:
    BesideTheSession(const asio::any_io_executor& executor, std::shared_ptr<store::Store> store) {
        server_.route("GET", "/api/v1/me", qx::testing::HttpReply::json(200, R"({"id":"u1","name":"Ada"})"));
        server_.fallback([](const qx::testing::HttpRecordedRequest&) { return qx::testing::HttpReply::json(200, "{}"); });
        (void)account::save_stored_token(keys_.get(), Secret("bench-token"));
        auto client = account::build_server_client(std::nullopt);
        if (!client) return;
        account_.emplace(account::AccountOptions{.site = server_.url(""),
                                                 .client = std::move(*client),
                                                 .events = std::make_shared<qx::testing::RecordingWindowEvents>(),
                                                 .keys = keys_,
                                                 .executor = executor});
        asio::co_spawn(executor, account::account_refresh_loop(*account_), asio::detached);
        sync_ = sync::start_sync_worker(executor, *account_, std::move(store));
    }
    // The engine's view of the account (who owns a new meeting), once signed in.
    [[nodiscard]] std::shared_ptr<engine::AccountAccess> access() const { return account_ ? account_->access() : nullptr; }
    [[nodiscard]] bool signed_in() const {
        return account_ && account_->get_account().status == account::AccountStatus::SignedIn;
    }
    [[nodiscard]] std::size_t requests() const { return server_.requests().size(); }

private:
    qx::testing::FakeHttpServer server_;
    std::shared_ptr<keychain::MemoryKeyStore> keys_ = std::make_shared<keychain::MemoryKeyStore>();
    std::optional<account::Account> account_;
    std::shared_ptr<sync::SyncService> sync_;
};

// The loss counters of one direction at one moment.
struct Losses {
    std::uint64_t capture = 0;        // capture rings (the sink's dropped frames)
    std::uint64_t provider = 0;       // the provider's audio queue (unsent samples)
    std::uint64_t output = 0;         // the listen or speak queue (unplayed samples)
    std::uint64_t capped = 0;         // the render source's latency cap
    std::uint64_t underrun = 0;       // render frames no input could fill
    std::uint64_t missed_blocks = 0;  // the device blocks of this direction's capture and render

    Losses operator-(const Losses& o) const {
        return {capture - o.capture,   provider - o.provider, output - o.output,
                capped - o.capped,     underrun - o.underrun, missed_blocks - o.missed_blocks};
    }
};

std::array<Losses, 2> losses_now(const ProbedBackend& backend, const engine::SessionControls& controls,
                                 const FlowTimes& times) {
    const auto load = [](const std::shared_ptr<audio::StreamCounters>& c, auto member) -> std::uint64_t {
        return c ? (c.get()->*member).load() : 0;
    };
    std::array<Losses, 2> out;
    const std::shared_ptr<audio::StreamCounters>* sinks[2] = {&backend.meeting, &backend.microphone};
    const std::shared_ptr<audio::StreamCounters>* sources[2] = {&backend.listening, &backend.feed};
    const engine::StreamMeter* meters[2] = {controls.them_meter.get(), controls.me_meter.get()};
    for (int c = 0; c < 2; ++c) {
        out[c].capture = load(*sinks[c], &audio::StreamCounters::dropped_frames);
        out[c].capped = load(*sources[c], &audio::StreamCounters::capped_frames);
        out[c].underrun = load(*sources[c], &audio::StreamCounters::missing_frames);
        if (meters[c]) {
            out[c].provider = meters[c]->unsent_samples.load();
            out[c].output = meters[c]->unplayed_samples.load();
        }
        out[c].missed_blocks = times.missed_blocks(c);
    }
    return out;
}

// Every frame a listener would miss: what the counters count where audio is lost, a
// missed device block being one block of frames.
std::uint64_t lost_total(const Losses& l) {
    return l.capture + l.provider + l.output + l.capped + l.underrun + l.missed_blocks * audio::FakeBackend::kBlockFrames;
}

struct Stretch {
    const char* name;
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::array<Losses, 2> lost{};
};

void print_spread(const char* what, const qx::testing::Spread& s, const qx::testing::Spread& design) {
    std::printf("    %-9s median %7.2f  p99 %7.2f  max %7.2f ms   (by design: median %6.2f  max %6.2f)  n %zu\n", what,
                s.median, s.p99, s.max, design.median, design.max, s.count);
}

void report(benchmark::State& state, const FlowTimes& times, const Stretch& stretch) {
    const std::int64_t period = std::chrono::nanoseconds(engine::kRunTick).count();
    std::printf("%s (%.1f s):\n", stretch.name, static_cast<double>(stretch.to - stretch.from) / 1e9);
    for (int c = 0; c < 2; ++c) {
        const auto f = times.figures(c, stretch.from, stretch.to, period);
        const Losses& l = stretch.lost[static_cast<std::size_t>(c)];
        std::printf("  %s\n", kDirections[c]);
        std::printf("    ticks     median %7.2f  p99 %7.2f  max %7.2f ms late   over a period: %zu of %zu\n",
                    f.late_ms.median, f.late_ms.p99, f.late_ms.max, f.ticks_over_period, f.late_ms.count);
        print_spread("uplink", f.uplink_ms, f.uplink_design_ms);
        print_spread("downlink", f.downlink_ms, f.downlink_design_ms);
        std::printf("    lost      %llu frames: capture %llu  provider queue %llu  output ring %llu  latency cap %llu"
                    "  backend missed blocks %llu  render underrun %llu%s\n",
                    static_cast<unsigned long long>(lost_total(l)), static_cast<unsigned long long>(l.capture),
                    static_cast<unsigned long long>(l.provider), static_cast<unsigned long long>(l.output),
                    static_cast<unsigned long long>(l.capped), static_cast<unsigned long long>(l.missed_blocks),
                    static_cast<unsigned long long>(l.underrun), f.overflowed ? "  [a log ran out of room]" : "");
        const std::string p = std::string(stretch.name) + "_" + kDirections[c] + "_";
        state.counters[p + "late_p99_ms"] = f.late_ms.p99;
        state.counters[p + "late_max_ms"] = f.late_ms.max;
        state.counters[p + "ticks_over_period"] = static_cast<double>(f.ticks_over_period);
        state.counters[p + "uplink_p99_ms"] = f.uplink_ms.p99;
        state.counters[p + "downlink_p99_ms"] = f.downlink_ms.p99;
        state.counters[p + "lost_frames"] = static_cast<double>(lost_total(l));
    }
}

void BM_RealTimeUnderLoad(benchmark::State& state) {
    const double warmup_s = seconds_from_env("QX_BENCH_LOAD_WARMUP_S", 10.0);
    const double stretch_s = seconds_from_env("QX_BENCH_LOAD_S", 30.0);
    const bool realtime = state.range(0) != 0;
    set_current_thread_name("qx-bench");
    for (auto _ : state) {
        set_realtime_priority_allowed(realtime);
        FlowTimes times(warmup_s + 2 * stretch_s + 30.0);
        install_flow_probe(&times);
        qx::testing::TempDir dir;
        auto backend =
            std::make_shared<ProbedBackend>(std::make_shared<audio::FakeBackend>(audio::FakeBackend::default_options()),
                                            times);
        auto sink = std::make_shared<JsonEventSink>();
        auto opened = store::Store::open(dir.path() / "qx.db");
        if (!opened) {
            state.SkipWithError("store did not open");
            return;
        }
        std::shared_ptr<store::Store> store = *opened;

        asio::io_context ioc{1};  // the application's hint
        auto work = asio::make_work_guard(ioc);
        auto beside = std::make_unique<BesideTheSession>(ioc.get_executor(), store);
        engine::EngineParts parts;
        parts.backend = backend;
        parts.store = store;
        parts.credentials = std::make_shared<qx::testing::FakeCredentialStore>();
        parts.sink = sink;
        parts.account = beside->access();
        parts.options.mock_allowed = true;
        auto eng = std::make_shared<engine::Engine>(std::move(parts), Settings::defaults());
        std::vector<std::thread> runners;
        for (unsigned i = 0; i < kRuntimeThreads; ++i) {
            runners.emplace_back([&ioc] {
                set_current_thread_name("qx-runtime");
                ioc.run();
            });
        }

        // Both ways: the user speaks continuously (no push-to-talk), so the "me" stream
        // sends the microphone and the feed plays its translation.
        // Signed in first, so that the session's meeting is the account's and its lines go
        // to the sync worker.
        for (int i = 0; i < 500 && !beside->signed_in(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool signed_in = beside->signed_in();
        engine::StartSessionRequest request = engine::test::zh_en_request(true);
        request.channels.speak_mode = SpeakMode::Continuous;
        auto started = asio::co_spawn(ioc, eng->start_session(request), asio::use_future).get();
        std::vector<Stretch> stretches;
        std::size_t load_threads = 0;
        if (started) {
            const auto controls = eng->controls();
            const auto sleep_s = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
            sleep_s(warmup_s);
            if (controls) {
                // One stretch: its time span and what was lost in it.
                const auto measure = [&](const char* name) {
                    Stretch stretch{name};
                    const auto lost0 = losses_now(*backend, *controls, times);
                    stretch.from = flow_now_ns();
                    sleep_s(stretch_s);
                    stretch.to = flow_now_ns();
                    const auto lost1 = losses_now(*backend, *controls, times);
                    for (int c = 0; c < 2; ++c) stretch.lost[c] = lost1[c] - lost0[c];
                    stretches.push_back(stretch);
                };
                measure("alone");
                qx::testing::MachineLoad load;
                load_threads = load.threads();
                measure("loaded");
            }
            (void)asio::co_spawn(ioc, eng->stop_session(), asio::use_future).get();
        }
        eng->shutdown_token().cancel();
        work.reset();
        ioc.stop();  // the refresh loop and the sync worker never end by themselves
        for (auto& t : runners) t.join();
        const std::size_t server_requests = beside->requests();
        beside.reset();
        eng.reset();
        backend.reset();  // the backend's thread ends with it
        install_flow_probe(nullptr);
        set_realtime_priority_allowed(true);
        if (!started) {
            state.SkipWithError(started.error().message.c_str());
            return;
        }
        const char* priority = !realtime ? "none" : "the audio thread";
        std::printf("\nreal-time priority asked for: %s; %u cores; load: %zu threads\n", priority,
                    std::thread::hardware_concurrency(), load_threads);
        std::printf("beside the session: account %s, %zu requests to the product server; %llu events, %llu bytes of JSON\n",
                    signed_in ? "signed in" : "NOT signed in", server_requests,
                    static_cast<unsigned long long>(sink->events()), static_cast<unsigned long long>(sink->bytes()));
        for (const Stretch& s : stretches) report(state, times, s);
    }
}

BENCHMARK(BM_RealTimeUnderLoad)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

