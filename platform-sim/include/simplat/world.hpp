#pragma once

// The simulated platform: one small in-process world of audio objects with properties,
// property listeners, devices with streams and I/O procedures, audio converters and serial
// queues, all timed on the shared host clock. Platform code (the audio kit) uses its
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
// Queue::sync. I/O procedures run on the world's I/O thread, one cycle at a time; the
// driving thread waits for each cycle, so cycles and queue work interleave in time order.
// Listeners and I/O procedures are never called while the world's lock is held, so they
// may call back into the world. stop_io, destroy_io_proc and remove_device return only
// when no cycle is still calling the procedures they end (unless called from the I/O
// thread itself).
//
// A world changes the process-wide host clock (its mode, time base and, when virtual, its
// start); one world is meant to exist at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simplat/converter.hpp"
#include "simplat/queue.hpp"
#include "simplat/types.hpp"

namespace simplat {

namespace detail {
class Core;
}

struct WorldOptions {
    bool real_time = false;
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
};

// A failure to inject: the next `times` calls that match fail with `status` without doing
// anything. A fault matches a call when `call` is unset or equal, and `selector` is unset
// or equal to the property the call addresses (calls without a property never match a
// fault that names one). has_property answers false when it fails.
struct Fault {
    std::optional<Call> call;
    std::optional<std::uint32_t> selector;
    Status status = Status::kUnspecified;
    int times = 1;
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

    // ---- Control face (tests) -----------------------------------------------------------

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
