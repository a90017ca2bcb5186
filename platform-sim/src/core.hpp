#pragma once

// The shared state of a simulated world and the scheduler that runs it. Everything here
// is guarded by Core::mutex; no user code (blocks, listeners, I/O procedures, signals)
// ever runs while it is held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io_thread.hpp"
#include "simplat/world.hpp"

namespace simplat::detail {

struct EngineState;

// A queued block; `live` (when set) must still be true when it runs.
struct Block {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> live;
};

struct QueueState {
    explicit QueueState(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::deque<Block> fifo;     // guarded by Core::mutex
    bool listed = false;        // in Core::ready; guarded by Core::mutex
    bool held = false;          // a thread runs a block of it or holds it for sync; guarded
    std::thread::id holder;     // that thread; guarded by Core::mutex
};

using TimedKey = std::pair<std::uint64_t, std::uint64_t>;  // deadline (host ticks), sequence

// Timed work of a queue: once ("after") or repeating (a timer).
struct TimedWork {
    std::weak_ptr<Core> core;
    std::shared_ptr<QueueState> queue;
    std::function<void()> block;
    std::uint64_t interval_ticks = 0;   // 0: fires once
    bool cancelled = false;             // guarded by Core::mutex
    bool started = false;               // a one-shot began to run; guarded
    bool tick_waiting = false;          // a timer tick is queued and has not run; guarded
    std::optional<TimedKey> key;        // its place in Core::timed; guarded
};

// What sits at a place in the timeline: queue work, or the next I/O cycle of a device.
struct TimedEntry {
    std::shared_ptr<TimedWork> work;
    ObjectId cycle_device = kNoObject;
};

struct IoProcState {
    IoProcId id = 0;
    IoProc proc = nullptr;
    void* client = nullptr;
    std::atomic<bool> started{false};   // written under Core::mutex, read by the I/O thread
};

struct StreamState {
    ObjectId id = kNoObject;
    std::uint32_t scope = 0;            // scope::kInput or scope::kOutput
    std::uint32_t channels = 0;
};

struct SourceList {
    std::vector<DataSource> sources;
    std::uint32_t current = 0;          // id of the current source
};

// A process of the simulated system, with its audio object once it has one.
struct ProcessState {
    ProcessSpec spec;                   // spec.pid is the pid
    ObjectId object = kNoObject;        // its audio process object; none yet
    bool running_input = false;
    ProcessOutput output;               // output.signal set while it plays
    std::uint64_t output_start = 0;     // host ticks at frame 0 of what it plays
    ObjectId recording = kNoObject;     // the input device it records from
    PlayedAudio recorded;
};

struct TapState {
    ObjectId id = kNoObject;
    TapDescription description;
    std::optional<double> rate_override;
    double announced_rate = 0;          // the rate the format listeners last heard of
};

// The samples a loopback pair carries from its feed to its microphone.
struct LoopbackLink {
    std::shared_ptr<LoopbackBackend> backend;
    std::uint64_t epoch_ticks = 0;      // host time of sample time 0
};

struct DeviceState {
    ObjectId id = kNoObject;
    DeviceSpec spec;                    // rate, buffer size and alive kept current here
    std::optional<StreamState> input;
    std::optional<StreamState> output;
    SourceList input_sources;
    SourceList output_sources;
    bool running_elsewhere = false;
    Signal signal;
    PlayedAudio played;
    std::vector<std::shared_ptr<IoProcState>> procs;
    std::uint64_t frames_done = 0;      // device frames cycled since the first cycle
    std::uint64_t anchor_frames = 0;    // frames_done at anchor_ticks
    std::uint64_t anchor_ticks = 0;     // host time the cycle schedule counts from
    std::uint64_t cycles = 0;
    std::optional<TimedKey> cycle_key;  // the next cycle, while cycles run
    bool in_cycle = false;              // the I/O thread is calling its procedures
    std::optional<AggregateDescription> aggregate;  // set for an aggregate device
    std::shared_ptr<LoopbackLink> loop_out;  // a feed: what it plays goes here
    std::shared_ptr<LoopbackLink> loop_in;   // a loopback microphone: what it hears comes from here
    std::vector<std::int32_t> recorders;     // processes recording from it
};

struct ListenerReg {
    ListenerId id = 0;
    ObjectId object = kNoObject;
    PropertyAddress address;
    std::shared_ptr<QueueState> queue;
    std::shared_ptr<Listener> fn;
    std::shared_ptr<std::atomic<bool>> live;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(const WorldOptions& options);
    ~Core();

    // Starts the driver thread (real time); call once the Core is owned by a shared_ptr.
    void start();
    // Ends the driver and the I/O thread.
    void shut_down();

    // ---- with `mutex` held ----
    void enqueue(const std::shared_ptr<QueueState>& queue, Block block);
    TimedKey schedule(std::uint64_t deadline, TimedEntry entry);
    // Runs one ready block (dropping and retaking the lock); false when none could run.
    bool run_one_ready(std::unique_lock<std::mutex>& lock);
    // Fires the earliest timed entry due at `now`; false when none is due.
    bool fire_due(std::unique_lock<std::mutex>& lock, std::uint64_t now);
    // Runs ready and due work until neither is left.
    void drain(std::unique_lock<std::mutex>& lock);
    // Throws std::runtime_error for a fault that raises.
    Status take_fault(Call call, std::optional<std::uint32_t> selector);
    void record(Call call, ObjectId object, const PropertyAddress& address, Status status);
    void notify(ObjectId object, const PropertyAddress& address);
    DeviceState* device(ObjectId id);
    // Starts or stops the device's cycles to match its state; `reanchor` restarts the
    // schedule from now (after a rate or buffer change).
    void update_cycles(DeviceState& dev, bool reanchor = false);
    // `due` is the host time the cycle was scheduled for: its time stamps and loopback
    // positions, even when the cycle runs late.
    void run_cycle(std::unique_lock<std::mutex>& lock, ObjectId device, std::uint64_t due);
    // Waits until the I/O thread is done with the device (unless this is that thread).
    void wait_for_cycle(std::unique_lock<std::mutex>& lock, ObjectId device);
    std::uint64_t cycle_deadline(const DeviceState& dev) const;

    // True for the system object and every device, stream, process object and tap.
    bool exists(ObjectId object);
    ProcessState* process(std::int32_t pid);
    ProcessState* process_by_object(ObjectId object);
    // The rate a tap mixes at now.
    double tap_rate(const TapState& tap) const;
    // Tells the format listeners of every tap whose rate moved.
    void refresh_taps();
    // A device changed in a way voice engines on it (or on the default `scope` device,
    // when `default_scope` is set) must rebuild for: stops them and tells their observers.
    void engines_device_changed(ObjectId device, std::optional<std::uint32_t> default_scope);
    // The default input or output device moved.
    void default_changed(std::uint32_t scope);
    // True when something of the process's output is muted by a tap.
    bool muted(const ProcessState& proc) const;

    mutable std::mutex mutex;
    std::condition_variable changed;    // work arrived, a queue was let go, a cycle ended

    const bool real_time;
    const bool realtime_priority;  // real time only: the driver and I/O threads ask for SCHED_FIFO
    bool stopping = false;
    std::deque<std::shared_ptr<QueueState>> ready;   // queues with blocks, each once
    std::map<TimedKey, TimedEntry> timed;
    std::uint64_t next_seq = 0;
    ObjectId next_object = kSystemObject + 1;        // never reused
    std::map<ObjectId, std::unique_ptr<DeviceState>> devices;
    std::map<ObjectId, ObjectId> stream_owner;       // stream -> device
    std::vector<ObjectId> device_order;              // creation order
    ObjectId default_input = kNoObject;
    ObjectId default_output = kNoObject;
    std::vector<ListenerReg> listeners;
    ListenerId next_listener = 1;
    IoProcId next_proc = 1;
    std::vector<Fault> faults;
    std::vector<CallRecord> log;
    std::shared_ptr<QueueState> global;
    const std::shared_ptr<RunLoop> main_loop = std::make_shared<RunLoop>();  // its own lock

    std::map<std::int32_t, ProcessState> processes;  // by pid
    std::vector<ObjectId> process_order;             // audio process objects, creation order
    std::int32_t next_pid = 500;
    std::map<ObjectId, TapState> taps;
    bool responsible_lookup = true;
    OsVersion os{15, 0, 0};
    AccessibilityFlags accessibility;
    std::uint32_t mic_auth = mic_auth::kNotDetermined;
    std::optional<bool> mic_answer = true;
    int mic_requests = 0;
    bool privacy_library = true;
    bool privacy_preflight_symbol = true;
    bool privacy_request_symbol = true;
    std::int32_t system_audio_preflight = 2;
    std::optional<std::int32_t> system_audio_answer = 0;
    int system_audio_requests = 0;
    std::vector<std::weak_ptr<EngineState>> engines;

    IoThread io;                        // its own lock; used without `mutex` held
    std::thread driver;
};

// True when one of the device's procedures is started.
bool any_started(const DeviceState& dev);
// Started here or used by another process.
bool running_somewhere(const DeviceState& dev);
// The device runs cycles for its procedures or for processes recording from it.
bool wants_cycles(const DeviceState& dev);

// I/O procedure calls shared by the world and the voice engines; each takes the lock.
Status create_proc(Core& core, ObjectId device, IoProc proc, void* client, IoProcId* out_id);
enum class ProcChange { kStart, kStop, kDestroy };
// Stopping and destroying return once no cycle still calls the procedure.
Status change_proc(Core& core, Call call, ObjectId device, IoProcId id, ProcChange change);

// The world whose symbols the platform's plain functions reach (the latest one made).
std::shared_ptr<Core> current_core();
void set_current_core(const std::shared_ptr<Core>& core);

// True on the I/O thread and while the thread runs a queue block: a world is not driven
// from there.
bool on_sim_thread();
// The queue whose block the calling thread runs, or null.
const QueueState* current_queue();
// Runs `block` as a block of `queue` on this thread (which must hold the queue).
void run_as_block(const QueueState* queue, const std::function<void()>& block);

}  // namespace simplat::detail
