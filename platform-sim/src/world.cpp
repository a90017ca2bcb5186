/*
 * Carries out the world's calls on one shared Core, guarded by its mutex. Calls that can be made
 * to fail follow one pattern: take an injected fault, do the work only if there was none, then log
 * the status. The control calls change devices and defaults directly and tell listeners and
 * engines about it. On virtual time, advance moves the clock from deadline to deadline and runs
 * what falls due.
 */
#include "simplat/world.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core.hpp"
#include "simplat/host_clock.hpp"

namespace simplat {

using detail::Core;
using detail::DeviceState;
using detail::IoProcState;

namespace {

PropertyAddress global_address(std::uint32_t selector) { return {selector, scope::kGlobal, kElementMain}; }

}  // namespace

StreamFormat float32_format(double rate, std::uint32_t channels, bool interleaved) {
    StreamFormat f;
    f.sample_rate = rate;
    f.format_id = kFormatLinearPcm;
    f.format_flags = format_flag::kFloat | format_flag::kPacked | (interleaved ? 0 : format_flag::kNonInterleaved);
    const std::uint32_t per_buffer = interleaved ? channels : 1;
    // The sizes count a single buffer. Interleaved stereo has 4 * 2 = 8 bytes per frame;
    // non-interleaved stereo has 4, since each channel has its own buffer, while
    // channels_per_frame is 2 in both.
    f.bytes_per_packet = 4 * per_buffer;
    f.frames_per_packet = 1;
    f.bytes_per_frame = 4 * per_buffer;
    f.channels_per_frame = channels;
    f.bits_per_channel = 32;
    return f;
}

World::World(WorldOptions options) : core_(std::make_shared<Core>(options)) {
    core_->start();
    detail::set_current_core(core_);
}

World::~World() { core_->shut_down(); }

std::shared_ptr<Queue> World::make_queue(std::string label) {
    return std::shared_ptr<Queue>(new Queue(core_, std::move(label)));
}

std::shared_ptr<Queue> World::global_queue() {
    std::shared_ptr<Queue> queue(new Queue(core_, "global"));
    // Replaces the state made by the constructor, so each Queue returned here is a new object over
    // the same global fifo, and is_current agrees between them.
    queue->state_ = core_->global;
    return queue;
}

std::shared_ptr<RunLoop> World::main_run_loop() { return core_->main_loop; }

// On Linux the main thread's thread id equals the process id.
bool World::is_main_thread() { return ::gettid() == ::getpid(); }

// ---- Listeners ---------------------------------------------------------------------------

Status World::add_listener(ObjectId object, const PropertyAddress& address, std::shared_ptr<Queue> queue,
                           Listener listener, ListenerId* out_id) {
    std::lock_guard lock(core_->mutex);
    // An injected fault comes first, then the arguments, then the object, and the first failure is
    // the one reported.
    Status status = core_->take_fault(Call::kAddListener, address.selector);
    if (status == Status::kOk) {
        if (!queue || !listener || out_id == nullptr) {
            status = Status::kIllegalOperation;
        } else if (!core_->exists(object)) {
            status = Status::kBadObject;
        } else {
            const ListenerId id = core_->next_listener++;
            // Keeps the queue's state and not the Queue object, so the caller may drop its Queue
            // afterwards. The listener is moved into shared ownership together with a flag that
            // marks it as live.
            core_->listeners.push_back(detail::ListenerReg{id, object, address, queue->state_,
                                                           std::make_shared<Listener>(std::move(listener)),
                                                           std::make_shared<std::atomic<bool>>(true)});
            *out_id = id;
        }
    }
    core_->record(Call::kAddListener, object, address, status);
    return status;
}

Status World::remove_listener(ObjectId object, const PropertyAddress& address, ListenerId id) {
    std::lock_guard lock(core_->mutex);
    Status status = core_->take_fault(Call::kRemoveListener, address.selector);
    if (status == Status::kOk) {
        auto& regs = core_->listeners;
        auto it = std::find_if(regs.begin(), regs.end(), [&](const detail::ListenerReg& r) {
            // All three must match: a correct id given with another address removes nothing and
            // returns kUnknownProperty.
            return r.id == id && r.object == object && r.address == address;
        });
        if (it == regs.end()) {
            status = Status::kUnknownProperty;
        } else {
            // Cleared before the entry goes, so whoever else shares the flag can see that the
            // listener was removed.
            it->live->store(false);
            regs.erase(it);
        }
    }
    core_->record(Call::kRemoveListener, object, address, status);
    return status;
}

// ---- I/O procedures ----------------------------------------------------------------------

namespace {

// Runs one I/O call: injected failure, the work, the log entry.
template <class Work>
Status io_call(Core& core, Call call, ObjectId device, Work&& work) {
    // The caller holds the mutex. The work runs only without a fault and with a known device, so
    // it can use the reference it is given without checking.
    Status status = core.take_fault(call, std::nullopt);
    if (status == Status::kOk) {
        DeviceState* dev = core.device(device);
        status = dev == nullptr ? Status::kBadDevice : work(*dev);
    }
    core.record(call, device, PropertyAddress{}, status);
    return status;
}

// Returns the slot in the vector and not the procedure itself, because change_proc works out the
// index to erase from it. The pointer is good only until procs changes.
std::shared_ptr<IoProcState>* find_proc(DeviceState& dev, IoProcId id) {
    for (auto& p : dev.procs) {
        if (p->id == id) {
            return &p;
        }
    }
    return nullptr;
}

using detail::running_somewhere;

// The caller has to read before ahead of its change. Listeners are told only when the value flips:
// true before and true after sends nothing.
void notify_running_somewhere(Core& core, DeviceState& dev, bool before) {
    if (before != running_somewhere(dev)) {
        core.notify(dev.id, global_address(prop::kRunningSomewhere));
    }
}

}  // namespace

Status World::create_io_proc(ObjectId device, IoProc proc, void* client, IoProcId* out_id) {
    return detail::create_proc(*core_, device, proc, client, out_id);
}

namespace detail {

// The client pointer is stored as given, so what it points to must live until the procedure is
// destroyed. The same function may be registered more than once, each time under its own id.
Status create_proc(Core& core, ObjectId device, IoProc proc, void* client, IoProcId* out_id) {
    std::lock_guard lock(core.mutex);
    return io_call(core, Call::kCreateIoProc, device, [&](DeviceState& dev) {
        if (proc == nullptr || out_id == nullptr) {
            return Status::kIllegalOperation;
        }
        auto state = std::make_shared<IoProcState>();
        state->id = core.next_proc++;
        state->proc = proc;
        state->client = client;
        dev.procs.push_back(state);
        *out_id = state->id;
        return Status::kOk;
    });
}

// Starts, stops or destroys one procedure and brings the device's cycles up to date. Stopping and
// destroying also wait for the device's cycle, which VoiceEngine::stop counts on before it lets go
// of its plan.
Status change_proc(Core& core, Call call, ObjectId device, IoProcId id, ProcChange change) {
    std::unique_lock lock(core.mutex);
    const Status status = io_call(core, call, device, [&](DeviceState& dev) {
        auto* p = find_proc(dev, id);
        if (p == nullptr) {
            return Status::kIllegalOperation;
        }
        const bool before = running_somewhere(dev);
        (*p)->started.store(change == ProcChange::kStart);
        if (change == ProcChange::kDestroy) {
            // The distance from the start of the vector is the index, so the third slot gives 2. p
            // must not be used after this line.
            dev.procs.erase(dev.procs.begin() + (p - dev.procs.data()));
        }
        core.update_cycles(dev);
        notify_running_somewhere(core, dev, before);
        return Status::kOk;
    });
    // Starting has nothing to wait for, and a failed call has changed nothing. The wait is handed
    // the lock, which is why this is a unique_lock.
    if (status == Status::kOk && change != ProcChange::kStart) {
        core.wait_for_cycle(lock, device);
    }
    return status;
}

}  // namespace detail

using detail::change_proc;
using detail::ProcChange;

Status World::destroy_io_proc(ObjectId device, IoProcId id) {
    return change_proc(*core_, Call::kDestroyIoProc, device, id, ProcChange::kDestroy);
}

Status World::start_io(ObjectId device, IoProcId id) {
    return change_proc(*core_, Call::kStartIo, device, id, ProcChange::kStart);
}

Status World::stop_io(ObjectId device, IoProcId id) {
    return change_proc(*core_, Call::kStopIo, device, id, ProcChange::kStop);
}

// ---- Converters --------------------------------------------------------------------------

namespace {

// Accepts only 32-bit little-endian float PCM with at least one channel. isfinite is needed
// besides the comparison, because an infinite rate would pass as greater than 0.
bool convertible(const StreamFormat& f) {
    return f.format_id == kFormatLinearPcm && (f.format_flags & format_flag::kFloat) != 0 &&
           (f.format_flags & format_flag::kBigEndian) == 0 && f.bits_per_channel == 32 && f.channels_per_frame > 0 &&
           std::isfinite(f.sample_rate) && f.sample_rate > 0;
}

}  // namespace

Status World::new_converter(const StreamFormat& from, const StreamFormat& to, std::unique_ptr<Converter>* out) {
    Status status;
    {
        std::lock_guard lock(core_->mutex);
        status = core_->take_fault(Call::kNewConverter, std::nullopt);
        if (status == Status::kOk && (out == nullptr || !convertible(from) || !convertible(to))) {
            status = Status::kFormatNotSupported;
        }
        core_->record(Call::kNewConverter, kNoObject, PropertyAddress{}, status);
    }
    if (status != Status::kOk) {
        return status;
    }
    std::unique_ptr<Converter> converter(new Converter(core_, from, to));
    // out is written only after this succeeds, so a failed call leaves the caller's pointer as it
    // was.
    if (const Status started = converter->restart(); started != Status::kOk) {
        return started;
    }
    *out = std::move(converter);
    return Status::kOk;
}

// ---- Control face ------------------------------------------------------------------------

ObjectId World::add_device(const DeviceSpec& spec) {
    std::lock_guard lock(core_->mutex);
    auto dev = std::make_unique<DeviceState>();
    // Devices, streams and taps draw on one counter, so their ids do not clash. A device with both
    // directions takes three in a row, such as 10 for itself, 11 for its input and 12 for its
    // output. A direction without channels gets no stream and uses no id.
    dev->id = core_->next_object++;
    dev->spec = spec;
    if (spec.input_channels > 0) {
        dev->input = detail::StreamState{core_->next_object++, scope::kInput, spec.input_channels};
        core_->stream_owner[dev->input->id] = dev->id;
    }
    if (spec.output_channels > 0) {
        dev->output = detail::StreamState{core_->next_object++, scope::kOutput, spec.output_channels};
        core_->stream_owner[dev->output->id] = dev->id;
    }
    dev->input_sources.sources = spec.input_sources;
    // The first source listed becomes the current one; 0 stands for having none.
    dev->input_sources.current = spec.input_sources.empty() ? 0 : spec.input_sources.front().id;
    dev->output_sources.sources = spec.output_sources;
    dev->output_sources.current = spec.output_sources.empty() ? 0 : spec.output_sources.front().id;
    // Copied out because dev is empty once it has been moved into the map.
    const ObjectId id = dev->id;
    core_->device_order.push_back(id);
    core_->devices.emplace(id, std::move(dev));
    // Sent when the device is already in both containers, so the list is complete by the time
    // listeners hear of it.
    core_->notify(kSystemObject, global_address(prop::kDevices));
    return id;
}

// Stops the procedures, waits for the cycle, and only then takes the device apart. Returns false
// for an unknown device, and also if another thread removed it during the wait.
bool World::remove_device(ObjectId device) {
    std::unique_lock lock(core_->mutex);
    DeviceState* dev = core_->device(device);
    if (dev == nullptr) {
        return false;
    }
    // Nothing of the device may still be running on the I/O thread once this returns.
    for (auto& p : dev->procs) {
        p->started.store(false);
    }
    core_->update_cycles(*dev);
    core_->wait_for_cycle(lock, device);
    // The wait can give up the lock, so the old pointer may be stale and the device is looked up
    // again.
    dev = core_->device(device);
    if (dev == nullptr) {
        return false;
    }
    if (dev->input) {
        core_->stream_owner.erase(dev->input->id);
    }
    if (dev->output) {
        core_->stream_owner.erase(dev->output->id);
    }
    // Has to come before the device is erased, since it reads the stream ids through dev.
    // Listeners on the device's streams go along with its own.
    std::erase_if(core_->listeners, [&](const detail::ListenerReg& r) {
        const bool gone = r.object == device || (dev->input && r.object == dev->input->id) ||
                          (dev->output && r.object == dev->output->id);
        if (gone) {
            r.live->store(false);
        }
        return gone;
    });
    // Destroys the device, so dev is invalid from here on and the steps below use only the id.
    core_->devices.erase(device);
    std::erase(core_->device_order, device);
    core_->engines_device_changed(device, std::nullopt);
    // No other device is chosen as the default: it becomes kNoObject, and listeners and engines
    // are told as for any other change.
    if (core_->default_input == device) {
        core_->default_input = kNoObject;
        core_->notify(kSystemObject, global_address(prop::kDefaultInput));
        core_->default_changed(scope::kInput);
    }
    if (core_->default_output == device) {
        core_->default_output = kNoObject;
        core_->notify(kSystemObject, global_address(prop::kDefaultOutput));
        core_->default_changed(scope::kOutput);
    }
    core_->notify(kSystemObject, global_address(prop::kDevices));
    return true;
}

void World::set_alive(ObjectId device, bool alive) {
    std::unique_lock lock(core_->mutex);
    DeviceState* dev = core_->device(device);
    // Setting the value it already has sends no notification and leaves the engines alone.
    if (dev == nullptr || dev->spec.alive == alive) {
        return;
    }
    dev->spec.alive = alive;
    core_->update_cycles(*dev, true);
    core_->notify(device, global_address(prop::kAlive));
    // Only the loss of a device halts the engines using it. One that comes back does not restart
    // them; that takes a call to start.
    if (!alive) {
        core_->engines_device_changed(device, std::nullopt);
    }
    // The wait comes last because it can give up the lock, after which dev may no longer be valid.
    if (!alive) {
        core_->wait_for_cycle(lock, device);
    }
}

void World::set_running_elsewhere(ObjectId device, bool running) {
    std::lock_guard lock(core_->mutex);
    DeviceState* dev = core_->device(device);
    if (dev == nullptr) {
        return;
    }
    const bool before = running_somewhere(*dev);
    dev->running_elsewhere = running;
    notify_running_somewhere(*core_, *dev, before);
}

// The id is not checked against the known devices, and kNoObject means that there is no default.
// Setting the same id again notifies nobody.
void World::set_default_input(ObjectId device) {
    std::lock_guard lock(core_->mutex);
    if (core_->default_input != device) {
        core_->default_input = device;
        core_->notify(kSystemObject, global_address(prop::kDefaultInput));
        core_->default_changed(scope::kInput);
    }
}

void World::set_default_output(ObjectId device) {
    std::lock_guard lock(core_->mutex);
    if (core_->default_output != device) {
        core_->default_output = device;
        core_->notify(kSystemObject, global_address(prop::kDefaultOutput));
        core_->default_changed(scope::kOutput);
    }
}

void World::set_input_signal(ObjectId device, Signal signal) {
    std::lock_guard lock(core_->mutex);
    if (DeviceState* dev = core_->device(device)) {
        dev->signal = std::move(signal);
    }
}

PlayedAudio World::played(ObjectId device) const {
    std::lock_guard lock(core_->mutex);
    DeviceState* dev = core_->device(device);
    return dev == nullptr ? PlayedAudio{} : dev->played;
}

PlayedAudio World::take_played(ObjectId device) {
    std::lock_guard lock(core_->mutex);
    DeviceState* dev = core_->device(device);
    if (dev == nullptr) {
        return {};
    }
    PlayedAudio out = std::move(dev->played);
    // The channel count is kept, so that only the recorded audio starts afresh.
    dev->played = PlayedAudio{out.channels, {}};
    return out;
}

std::uint64_t World::cycles(ObjectId device) const {
    std::lock_guard lock(core_->mutex);
    DeviceState* dev = core_->device(device);
    return dev == nullptr ? 0 : dev->cycles;
}

void World::inject_failure(const Fault& fault) {
    std::lock_guard lock(core_->mutex);
    // A fault to be used zero times or fewer is ignored.
    if (fault.times > 0) {
        core_->faults.push_back(fault);
    }
}

void World::clear_failures() {
    std::lock_guard lock(core_->mutex);
    core_->faults.clear();
}

std::vector<CallRecord> World::calls() const {
    std::lock_guard lock(core_->mutex);
    return core_->log;
}

void World::clear_calls() {
    std::lock_guard lock(core_->mutex);
    core_->log.clear();
}

void World::advance(std::chrono::nanoseconds d) {
    if (core_->real_time) {
        throw std::logic_error("advance needs a world on virtual time");
    }
    if (detail::on_sim_thread()) {
        throw std::logic_error("advance called from a queue block or an I/O procedure");
    }
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
    // The target is fixed before anything runs, so the blocks that fire do not push it further
    // out.
    const std::uint64_t target = host_clock::now() + host_clock::ns_to_ticks(ns);
    std::unique_lock lock(core_->mutex);
    // From 0 with entries at 10 and 25 and a target of 30, the clock stops at 10, at 25 and
    // finally at 30. The timeline is read afresh each round, so if the block fired at 10 schedules
    // something for 15, that comes before 25.
    for (;;) {
        core_->drain(lock);
        // An entry due exactly at the target still fires; only a later one ends the loop.
        if (core_->timed.empty() || core_->timed.begin()->first.first > target) {
            break;
        }
        const std::uint64_t deadline = core_->timed.begin()->first.first;
        // The clock is only moved forwards: an entry that is already overdue fires at the current
        // time.
        if (deadline > host_clock::now()) {
            host_clock::set_ticks(deadline);
        }
        core_->fire_due(lock, deadline);
    }
    if (target > host_clock::now()) {
        host_clock::set_ticks(target);
    }
    // Blocks may have been queued since the last drain, so the queues are drained once more with
    // the clock at the target.
    core_->drain(lock);
}

// Drains the queues but does not itself move the clock, which is left to advance.
void World::run_until_idle() {
    if (detail::on_sim_thread()) {
        throw std::logic_error("run_until_idle called from a queue block or an I/O procedure");
    }
    std::unique_lock lock(core_->mutex);
    core_->drain(lock);
}

std::uint64_t World::now_ns() const { return host_clock::ticks_to_ns(host_clock::now()); }

}  // namespace simplat
