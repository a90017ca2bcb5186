#pragma once

// The simulated platform: one small in-process world of audio objects with properties,
// property listeners, devices with streams and I/O procedures, audio converters and serial
// queues, all timed on the shared host clock; around them the system's processes (with
// their audio objects, process taps and aggregate devices over the taps), its
// running-applications registry, privacy answers, voice-processing engines and a loopback
// device pair. Platform code (the audio kit) uses its
// platform face; tests use its control face to build the world, drive time and look at
// what happened.
//
//     simplat::World world;                              // virtual time, stands still
//     simplat::ObjectId out = world.add_device({.uid = "spk", .name = "Speakers",
//                                               .output_channels = 2});
//     simplat::IoProcId proc{};
//     world.create_io_proc(out, &play, &state, &proc);
//     world.start_io(out, proc);
//     world.advance(1s);                                 // 93 cycles of 512 frames at 48 kHz
//     simplat::PlayedAudio heard = world.played(out);    // what `play` wrote, interleaved
//
// Time. With WorldOptions::real_time off (the default) the host clock is virtual:
// advance() moves it to each due timer or I/O cycle in turn and runs what falls due, in
// time order, then the blocks that became ready; run_until_idle() runs ready work without
// moving time. With real_time on, the clock follows the system's monotonic clock and a
// driver thread of the world runs due and ready work by itself.
//
// Threads. Queue blocks and listeners run on the thread that drives the world (the one
// calling advance or run_until_idle, or the driver thread) or on a thread calling
// Queue::sync. Work performed on the main run loop runs on the main thread while it turns
// that loop. I/O procedures run on the world's I/O thread, one cycle at a time; the
// driving thread waits for each cycle, so cycles and queue work interleave in time order.
// Listeners and I/O procedures are never called while the world's lock is held, so they
// may call back into the world. stop_io, destroy_io_proc and remove_device return only
// when no cycle is still calling the procedures they end (unless called from the I/O
// thread itself).
//
// A world changes the process-wide host clock (its mode, time base and, when virtual, its
// start); one world is meant to exist at a time. The plain functions it hands out by
// symbol (the responsible-process lookup, the privacy service) answer for the latest
// world made.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simplat/converter.hpp"
#include "simplat/loopback.hpp"
#include "simplat/privacy.hpp"
#include "simplat/process.hpp"
#include "simplat/queue.hpp"
#include "simplat/run_loop.hpp"
#include "simplat/tap.hpp"
#include "simplat/types.hpp"
#include "simplat/voice_engine.hpp"

namespace simplat {

namespace detail {
class Core;
}

struct WorldOptions {
    bool real_time = false;
    // In real time, the driver and I/O threads ask for a real-time priority (SCHED_FIFO), as
    // a system's audio I/O threads have one; where it is refused they stay at normal priority.
    bool realtime_priority = true;
    std::uint64_t start_ticks = 1'000'000'000;  // virtual start of the host clock
    std::uint32_t timebase_numer = 1;           // ns = ticks * numer / denom
    std::uint32_t timebase_denom = 1;
};

// An I/O procedure: called once per cycle of a running device with its input (null when
// the device has no input stream) and its output buffers (null without an output stream;
// zeroed before each procedure), and the client pointer given at creation.
using IoProc = Status (*)(ObjectId device, const TimeStamp* now, const BufferList* input,
                          const TimeStamp* input_time, BufferList* output, const TimeStamp* output_time,
                          void* client);
using IoProcId = std::uint32_t;

// Told which property of which object changed.
using Listener = std::function<void(ObjectId object, const PropertyAddress& address)>;
using ListenerId = std::uint64_t;

// What an input device captures: the sample of `channel` at device frame `frame`.
using Signal = std::function<float(std::uint64_t frame, std::uint32_t channel)>;

struct DataSource {
    std::uint32_t id = 0;
    std::string name;
};

// A device to add. Each direction with channels gets one interleaved stream whose format
// is the device's nominal rate with the given encoding (32-bit float unless a test wants
// a device that is not). The first data source of a scope is its current one.
struct DeviceSpec {
    std::string uid;
    std::string name;
    std::uint32_t transport = transport::kBuiltIn;
    bool hidden = false;
    bool alive = true;
    double nominal_rate = 48000;                 // Hz
    std::uint32_t buffer_frames = 512;
    ValueRange buffer_range{15, 4096};           // frames
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    std::uint32_t format_id = kFormatLinearPcm;
    std::uint32_t format_flags = format_flag::kFloat | format_flag::kPacked;
    std::uint32_t bits_per_channel = 32;
    std::vector<DataSource> input_sources;
    std::vector<DataSource> output_sources;
};

// What the I/O procedures of a device played, mixed, in device frames from its first cycle.
struct PlayedAudio {
    std::uint32_t channels = 0;
    std::vector<float> samples;  // interleaved
};

// The platform calls, as named in the call log and in injected failures.
enum class Call {
    kGetPropertyDataSize,
    kGetPropertyData,
    kSetPropertyData,
    kHasProperty,
    kAddListener,
    kRemoveListener,
    kCreateIoProc,
    kDestroyIoProc,
    kStartIo,
    kStopIo,
    kNewConverter,
    kConvert,
    kCreateProcessTap,
    kDestroyProcessTap,
    kCreateAggregateDevice,
    kDestroyAggregateDevice,
    kEnableVoiceProcessing,
    kSetOutputDevice,
    kStartEngine,
};

// A failure to inject: the next `times` calls that match fail with `status` without doing
// anything. A fault matches a call when `call` is unset or equal, and `selector` is unset
// or equal to the property the call addresses (calls without a property never match a
// fault that names one). has_property answers false when it fails. With `raise` the call
// throws std::runtime_error instead of answering, as platform frameworks that raise
// exceptions do (the call is then not logged).
struct Fault {
    std::optional<Call> call;
    std::optional<std::uint32_t> selector;
    Status status = Status::kUnspecified;
    int times = 1;
    bool raise = false;
};

// One platform call as logged: which call, on which object and property, with what result,
// at which host time. Conversions (once per audio cycle) are not logged.
struct CallRecord {
    Call call;
    ObjectId object = kNoObject;
    PropertyAddress address;
    Status status = Status::kOk;
    std::uint64_t host_time = 0;
};

class World {
public:
    explicit World(WorldOptions options = {});
    // Stops the driver and the I/O thread; queued work that has not run is dropped.
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- Platform face ------------------------------------------------------------------

    // A new serial queue.
    [[nodiscard]] std::shared_ptr<Queue> make_queue(std::string label);
    // The queue that stands in for the platform's shared background queues.
    [[nodiscard]] std::shared_ptr<Queue> global_queue();
    // The main thread's run loop (simplat/run_loop.hpp).
    [[nodiscard]] std::shared_ptr<RunLoop> main_run_loop();
    // Whether the calling thread is the process's main thread (its first, whose thread id
    // is the process id).
    [[nodiscard]] static bool is_main_thread();

    // Property data. `qualifier` (qualifier_size bytes, may be null with size 0) narrows
    // some properties. get_property_data writes at most *io_size bytes and sets *io_size
    // to the bytes written; a buffer too small for the value gives kBadPropertySize.
    // Unknown objects give kBadObject, properties the object lacks kUnknownProperty.
    Status get_property_data_size(ObjectId object, const PropertyAddress& address, std::uint32_t qualifier_size,
                                  const void* qualifier, std::uint32_t* out_size);
    Status get_property_data(ObjectId object, const PropertyAddress& address, std::uint32_t qualifier_size,
                             const void* qualifier, std::uint32_t* io_size, void* out);
    // Properties that cannot be set give kIllegalOperation; so do values out of range.
    Status set_property_data(ObjectId object, const PropertyAddress& address, std::uint32_t qualifier_size,
                             const void* qualifier, std::uint32_t size, const void* data);
    [[nodiscard]] bool has_property(ObjectId object, const PropertyAddress& address);

    // Calls `listener` on `queue` whenever the property at `address` of `object` changes
    // (the address may use the wildcards). kIllegalOperation without a queue or listener.
    Status add_listener(ObjectId object, const PropertyAddress& address, std::shared_ptr<Queue> queue,
                        Listener listener, ListenerId* out_id);
    // Notifications already queued for a removed listener are dropped. kUnknownProperty
    // when no such registration exists.
    Status remove_listener(ObjectId object, const PropertyAddress& address, ListenerId id);

    // I/O procedures of a device: created stopped; the device runs cycles of its buffer
    // size at its nominal rate while it is alive and any of its procedures is started.
    Status create_io_proc(ObjectId device, IoProc proc, void* client, IoProcId* out_id);
    Status destroy_io_proc(ObjectId device, IoProcId id);
    Status start_io(ObjectId device, IoProcId id);
    Status stop_io(ObjectId device, IoProcId id);

    // A converter between two 32-bit float linear PCM formats; kFormatNotSupported for
    // anything else or for a rate that is not positive and finite.
    Status new_converter(const StreamFormat& from, const StreamFormat& to, std::unique_ptr<Converter>* out);

    // Process taps and aggregate devices (simplat/tap.hpp). Creating a tap fails with
    // kBadObject when a listed process object does not exist; an aggregate device with a
    // UID already in use gives kIllegalOperation. Destroying what does not exist (or the
    // wrong kind of object) gives kBadObject.
    Status create_process_tap(const TapDescription& description, ObjectId* out_tap);
    Status destroy_process_tap(ObjectId tap);
    Status create_aggregate_device(const AggregateDescription& description, ObjectId* out_device);
    Status destroy_aggregate_device(ObjectId device);

    // This process's pid, as the platform's getpid() gives it.
    [[nodiscard]] std::int32_t own_pid() const;
    // Signal 0 only (EINVAL otherwise): 0 when the process exists, EPERM when it belongs
    // to another user, ESRCH when there is none.
    int kill(std::int32_t pid, int signal);

    // Libraries and symbols, as dlopen and dlsym see them. The default scope holds the
    // responsible-process function (unless a test removed it); the privacy library holds
    // the system-audio service's two functions. Null when absent.
    using Library = const void*;
    static constexpr Library kDefaultScope = nullptr;
    [[nodiscard]] Library open_library(const std::string& path);
    [[nodiscard]] void* find_symbol(Library library, const std::string& name);

    // The running-applications registry: every application, the ones with exactly this
    // bundle identifier, the one with this pid.
    [[nodiscard]] std::vector<RunningApp> running_apps() const;
    [[nodiscard]] std::vector<RunningApp> running_apps_with_bundle_id(const std::string& bundle_id) const;
    [[nodiscard]] std::optional<RunningApp> running_app_for_pid(std::int32_t pid) const;
    [[nodiscard]] AccessibilityFlags accessibility() const;

    [[nodiscard]] bool os_at_least(const OsVersion& version) const;
    [[nodiscard]] std::uint32_t microphone_authorization() const;
    // Asks the user when the authorization is not determined; `done` runs on the global
    // queue when the user answers (at once with the current answer when already decided).
    void request_microphone_access(AccessCompletion done, void* context);

    // A new voice-processing audio engine (simplat/voice_engine.hpp).
    [[nodiscard]] std::shared_ptr<VoiceEngine> make_voice_engine();

    // ---- Control face (tests) -----------------------------------------------------------

    // Processes (simplat/process.hpp). launch returns the pid; a process with an audio
    // object is added to the process object list, whose listeners hear of it.
    std::int32_t launch(const ProcessSpec& spec);
    // The process ends: its audio object and registry entry go, signal 0 finds nothing.
    void quit(std::int32_t pid);
    // Gives a process its audio object (when it has none); returns the object.
    ObjectId add_audio_object(std::int32_t pid);
    // The audio object of a process, kNoObject when it has none.
    [[nodiscard]] ObjectId audio_object(std::int32_t pid) const;
    // The process plays `output` from now on (running output); stop_playing ends it.
    void play(std::int32_t pid, ProcessOutput output);
    void stop_playing(std::int32_t pid);
    void set_running_input(std::int32_t pid, bool running);
    // Whether what the process plays reaches the speakers now: it plays and no tap mutes
    // it (a muting tap, or a muted-when-tapped tap whose aggregate device runs I/O).
    [[nodiscard]] bool audible(std::int32_t pid) const;
    // The process records from an input device (which then runs, used by another process);
    // recorded gives what it heard so far, interleaved in the device's channels.
    void start_recording(std::int32_t pid, ObjectId device);
    void stop_recording(std::int32_t pid);
    [[nodiscard]] PlayedAudio recorded(std::int32_t pid) const;
    // Removes or restores the responsible-process function.
    void set_responsible_lookup(bool present);

    // Taps: the description a tap has now, and a rate that overrides the default output's.
    [[nodiscard]] std::optional<TapDescription> tap_description(ObjectId tap) const;
    void set_tap_rate(ObjectId tap, double rate);
    [[nodiscard]] std::optional<AggregateDescription> aggregate_description(ObjectId device) const;

    void set_accessibility(const AccessibilityFlags& flags);

    // Privacy (simplat/privacy.hpp). Defaults: version 15.0.0; microphone not determined,
    // the user grants; the privacy library present with both symbols, preflight 2 (not
    // asked), the user grants (the preflight then answers 0).
    void set_os_version(const OsVersion& version);
    void set_microphone_authorization(std::uint32_t status);
    // How the user answers the next microphone requests; nothing: never.
    void set_microphone_answer(std::optional<bool> grant);
    [[nodiscard]] int microphone_requests() const;
    void set_privacy_library(bool present, bool preflight_symbol, bool request_symbol);
    void set_system_audio_preflight(std::int32_t answer);
    // The preflight answer a request leaves once the user answers; nothing: never answers.
    void set_system_audio_answer(std::optional<std::int32_t> answer);
    [[nodiscard]] int system_audio_requests() const;

    // Voice engines: posts a configuration change to every running engine.
    void post_engine_configuration_change();

    // Adds the loopback pair (simplat/loopback.hpp).
    LoopbackPair add_loopback_pair(const LoopbackPairSpec& spec);


    // Adds a device and its streams; the device list's listeners hear of it.
    ObjectId add_device(const DeviceSpec& spec);
    // Removes a device and its streams: its cycles end, its procedures and listeners are
    // dropped, a default that named it becomes none. False when there was no such device.
    bool remove_device(ObjectId device);
    // A device that is not alive runs no cycles.
    void set_alive(ObjectId device, bool alive);
    // Marks a device as used by another process (the "running somewhere" property).
    void set_running_elsewhere(ObjectId device, bool running);
    void set_default_input(ObjectId device);
    void set_default_output(ObjectId device);
    // What the device captures from now on; silence without one.
    void set_input_signal(ObjectId device, Signal signal);
    // What the device's procedures played so far; take_played also forgets it.
    [[nodiscard]] PlayedAudio played(ObjectId device) const;
    PlayedAudio take_played(ObjectId device);
    // Number of I/O cycles the device ran.
    [[nodiscard]] std::uint64_t cycles(ObjectId device) const;

    void inject_failure(const Fault& fault);
    void clear_failures();
    [[nodiscard]] std::vector<CallRecord> calls() const;
    void clear_calls();

    // Virtual time only (std::logic_error otherwise, and when called from a queue block or
    // an I/O procedure): moves the host clock forward by `d`, running everything that falls
    // due on the way in time order.
    void advance(std::chrono::nanoseconds d);
    // Runs ready blocks and due work until there is none; does not move the clock.
    void run_until_idle();
    // The host time now, in nanoseconds.
    [[nodiscard]] std::uint64_t now_ns() const;

private:
    std::shared_ptr<detail::Core> core_;
};

}  // namespace simplat
