/*
 * Schedules and runs the simulated world. Work waits in two places under one mutex: serial queues
 * with blocks ready to run, and a map of timers and device cycles ordered by deadline. drain runs
 * ready blocks first and then moves due entries along, turning timers into queue blocks and cycles
 * into run_cycle calls. The mutex is released while blocks and I/O procedures run, so state is
 * looked up again afterwards and `changed` wakes whoever waits. Taps, muting, faults and listeners
 * are answered from the same guarded state.
 */
#include "core.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "qx/realtime_priority.hpp"
#include "simplat/host_clock.hpp"

namespace simplat::detail {

namespace {

// Set while this thread runs a queue block; advance() refuses to run inside one.
thread_local int t_block_depth = 0;

// The queue whose block this thread runs, for Queue::is_current.
thread_local const QueueState* t_current_queue = nullptr;

// The wildcard counts on the registration's side only; a change announced with a wildcard value
// gets no special treatment.
bool matches(std::uint32_t want, std::uint32_t have, std::uint32_t wildcard) {
    return want == wildcard || want == have;
}

}  // namespace

bool any_started(const DeviceState& dev) {
    return std::any_of(dev.procs.begin(), dev.procs.end(), [](const auto& p) { return p->started.load(); });
}

// Use by another process shows in this answer but does not drive cycles, which is why wants_cycles
// leaves it out.
bool running_somewhere(const DeviceState& dev) {
    return dev.running_elsewhere || any_started(dev) || !dev.recorders.empty();
}

bool wants_cycles(const DeviceState& dev) { return any_started(dev) || !dev.recorders.empty(); }

namespace {
std::mutex g_current_mutex;
// Weak, so that this pointer does not keep a finished world alive; current_core then returns null.
std::weak_ptr<Core> g_current;  // guarded by g_current_mutex
}  // namespace

std::shared_ptr<Core> current_core() {
    std::lock_guard lock(g_current_mutex);
    return g_current.lock();
}

void set_current_core(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(g_current_mutex);
    g_current = core;
}

bool on_sim_thread() { return t_block_depth > 0 || IoThread::current(); }

const QueueState* current_queue() { return t_current_queue; }

// Blocks can nest. If a block of queue A runs one of queue B on the same thread, the depth goes 1,
// 2, 1 and the current queue A, B, A. Restoring in a destructor keeps this right when the block
// throws.
void run_as_block(const QueueState* queue, const std::function<void()>& block) {
    const QueueState* outer = std::exchange(t_current_queue, queue);
    ++t_block_depth;
    struct Restore {
        const QueueState* outer;
        ~Restore() {
            --t_block_depth;
            t_current_queue = outer;
        }
    } restore{outer};
    block();
}

// The priority request is dropped unless the world runs in real time, and the I/O thread gets that
// combined value.
Core::Core(const WorldOptions& options)
    : real_time(options.real_time),
      realtime_priority(options.real_time && options.realtime_priority),
      global(std::make_shared<QueueState>("global")),
      io(realtime_priority) {
    host_clock::set_timebase(options.timebase_numer, options.timebase_denom);
    host_clock::use_virtual(options.start_ticks);
    if (real_time) {
        host_clock::use_real();
    }
}

Core::~Core() { shut_down(); }

// In virtual time no thread is started, and the caller that drives the clock runs the work itself.
// The driver holds the mutex except while waiting or inside a block or cycle.
void Core::start() {
    if (!real_time) {
        return;
    }
    driver = std::thread([self = this] {
        pthread_setname_np(pthread_self(), "simplat driver");
        if (self->realtime_priority) {
            (void)qx::raise_to_realtime_priority("simulated driver");
        }
        std::unique_lock lock(self->mutex);
        while (!self->stopping) {
            self->drain(lock);
            if (self->stopping) {
                break;
            }
            if (self->timed.empty()) {
                // No predicate is needed: after any wake, even a spurious one, the loop checks
                // stopping and drains again.
                self->changed.wait(lock);
                continue;
            }
            const std::uint64_t deadline = self->timed.begin()->first.first;
            const std::uint64_t now = host_clock::now();
            // The deadline may have passed since drain read the clock; then there is no wait and
            // the next round fires it. Otherwise an earlier entry scheduled meanwhile cuts the
            // wait short through `changed`.
            if (deadline > now) {
                const auto wait = std::chrono::nanoseconds(host_clock::ticks_to_ns(deadline - now));
                self->changed.wait_for(lock, wait);
            }
        }
    });
}

void Core::shut_down() {
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so the driver cannot test the flag, miss the notification and then
        // sleep.
        stopping = true;
        changed.notify_all();
    }
    // A thread cannot join itself, so the join is left out when the driver is the caller.
    if (driver.joinable() && driver.get_id() != std::this_thread::get_id()) {
        driver.join();
    }
    // Comes after the join because the driver may still be inside a cycle that needs the I/O
    // thread.
    io.stop();
}

// The caller holds the mutex. `listed` keeps a queue in the ready list at most once, however many
// blocks it has.
void Core::enqueue(const std::shared_ptr<QueueState>& queue, Block block) {
    queue->fifo.push_back(std::move(block));
    if (!queue->listed) {
        queue->listed = true;
        ready.push_back(queue);
    }
    changed.notify_all();
}

TimedKey Core::schedule(std::uint64_t deadline, TimedEntry entry) {
    // The sequence number makes keys unique and runs entries with equal deadlines in the order
    // they were scheduled. The key is also the handle for erasing the entry.
    const TimedKey key{deadline, next_seq++};
    timed.emplace(key, std::move(entry));
    changed.notify_all();
    return key;
}

// Takes one block from the front queue, then moves that queue to the back so queues take turns:
// with A and B on one queue and C on the next, the order is A, C, B. Called and returns with the
// mutex held, but releases it while the block runs.
bool Core::run_one_ready(std::unique_lock<std::mutex>& lock) {
    // The bound is the list's length at entry; without it, a list of nothing but held queues would
    // be rotated forever.
    for (std::size_t tries = ready.size(); tries > 0; --tries) {
        std::shared_ptr<QueueState> queue = std::move(ready.front());
        ready.pop_front();
        if (queue->fifo.empty()) {
            queue->listed = false;
            continue;
        }
        // Another block of this queue is still running, and starting a second would break serial
        // order.
        if (queue->held) {
            ready.push_back(std::move(queue));
            continue;
        }
        Block block = std::move(queue->fifo.front());
        queue->fifo.pop_front();
        if (queue->fifo.empty()) {
            queue->listed = false;
        } else {
            ready.push_back(queue);
        }
        // The block's registration has ended, so it is dropped. True still tells the caller that
        // progress was made.
        if (block.live && !block.live->load()) {
            return true;
        }
        // Marked before unlocking, so other threads see the queue as busy; new blocks can still be
        // added to it meanwhile.
        queue->held = true;
        queue->holder = std::this_thread::get_id();
        lock.unlock();
        struct Release {
            Core* core;
            QueueState* queue;
            std::unique_lock<std::mutex>& lock;
            // Runs on a throw as well. It takes the mutex back before clearing `held`, then wakes
            // threads that waited for this queue.
            ~Release() {
                lock.lock();
                queue->held = false;
                core->changed.notify_all();
            }
        } release{this, queue.get(), lock};
        run_as_block(queue.get(), block.fn);
        return true;
    }
    return false;
}

// Handles the earliest entry if it is due. Cycles run right here, while timed blocks are only
// passed to their queue, so they keep their place behind blocks already waiting there.
bool Core::fire_due(std::unique_lock<std::mutex>& lock, std::uint64_t now) {
    if (timed.empty() || timed.begin()->first.first > now) {
        return false;
    }
    auto node = timed.extract(timed.begin());
    const TimedKey key = node.key();
    TimedEntry entry = std::move(node.mapped());
    if (entry.cycle_device != kNoObject) {
        // The key comparison skips an entry that is no longer the device's current cycle.
        if (DeviceState* dev = device(entry.cycle_device); dev != nullptr && dev->cycle_key == key) {
            dev->cycle_key.reset();
            run_cycle(lock, entry.cycle_device, key.first);
        }
        return true;
    }
    const std::shared_ptr<TimedWork>& work = entry.work;
    // The entry has left the map, so its key must not be used to erase it again.
    work->key.reset();
    if (work->cancelled) {
        return true;
    }
    if (work->interval_ticks == 0) {
        enqueue(work->queue, Block{[work] {
                                       if (auto core = work->core.lock()) {
                                           std::unique_lock l(core->mutex);
                                           // Checked a second time because the work can be
                                           // cancelled while its block waits in the queue. The
                                           // lock ends with this scope, before the user's block is
                                           // called.
                                           if (work->cancelled) {
                                               return;
                                           }
                                           work->started = true;
                                       }
                                       work->block();
                                   },
                                   nullptr});
        return true;
    }
    // A timer: queue a tick unless one still waits, and set the next deadline.
    if (!work->tick_waiting) {
        work->tick_waiting = true;
        enqueue(work->queue, Block{[work] {
                                       if (auto core = work->core.lock()) {
                                           std::unique_lock l(core->mutex);
                                           // Cleared before the block runs, so a tick falling due
                                           // during a long block is queued and not lost.
                                           work->tick_waiting = false;
                                           if (work->cancelled) {
                                               return;
                                           }
                                       }
                                       work->block();
                                   },
                                   nullptr});
    }
    // Counts from the deadline and not from now, so lateness does not add up: with an interval of
    // 10, a tick due at 100 but handled at 104 is next due at 110.
    work->key = schedule(key.first + work->interval_ticks, TimedEntry{work, kNoObject});
    return true;
}

// Ready blocks go before due entries, and the clock is read afresh each round because a block may
// take time or schedule more work.
void Core::drain(std::unique_lock<std::mutex>& lock) {
    while (!stopping && (run_one_ready(lock) || fire_due(lock, host_clock::now()))) {
    }
}

// The first matching fault in list order is used up, one use per call, also when it throws. The
// caller holds the mutex.
Status Core::take_fault(Call call, std::optional<std::uint32_t> selector) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->call && *it->call != call) {
            continue;
        }
        if (it->selector && (!selector || *it->selector != *selector)) {
            continue;
        }
        // Copied out first, since erasing the fault ends the life of what `it` points to.
        const Status status = it->status;
        const bool raise = it->raise;
        if (--it->times <= 0) {
            faults.erase(it);
        }
        if (raise) {
            throw std::runtime_error("injected platform exception");
        }
        return status;
    }
    return Status::kOk;
}

void Core::record(Call call, ObjectId object, const PropertyAddress& address, Status status) {
    log.push_back(CallRecord{call, object, address, status, host_clock::now()});
}

// Queues one block per matching registration and calls no listener itself, so it can run under the
// mutex. Listeners receive the address that changed, not the wildcard address they registered.
void Core::notify(ObjectId object, const PropertyAddress& address) {
    for (const ListenerReg& reg : listeners) {
        if (reg.object != object || !matches(reg.address.selector, address.selector, kWildcard) ||
            !matches(reg.address.scope, address.scope, kWildcard) ||
            !matches(reg.address.element, address.element, kElementWildcard)) {
            continue;
        }
        enqueue(reg.queue, Block{[fn = reg.fn, object, address] { (*fn)(object, address); }, reg.live});
    }
}

// The pointer is good while the mutex is held; after any unlock the device may be gone and has to
// be looked up again.
DeviceState* Core::device(ObjectId id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
}

// Gives the time at which the next buffer ends, always counted from the anchor so rounding does
// not build up. With 512 frames at 48000 Hz the first deadline is 10666667 ns after the anchor and
// the second 21333333, not 21333334. The rate must not be zero.
std::uint64_t Core::cycle_deadline(const DeviceState& dev) const {
    const std::uint64_t frames = dev.frames_done - dev.anchor_frames + dev.spec.buffer_frames;
    const double ns = std::round(static_cast<double>(frames) * 1e9 / dev.spec.nominal_rate);
    return dev.anchor_ticks + host_clock::ns_to_ticks(static_cast<std::uint64_t>(ns));
}

// Brings the schedule in line with the device's state, under the mutex. With reanchor, the time
// base restarts at the present moment, so a changed rate or buffer size applies to coming frames
// and not to those already done.
void Core::update_cycles(DeviceState& dev, bool reanchor) {
    const bool should_run = dev.spec.alive && wants_cycles(dev);
    if (!should_run) {
        // Erasing the entry is enough to stop the device; a cycle in progress sees the new state
        // when it decides on the next one.
        if (dev.cycle_key) {
            timed.erase(*dev.cycle_key);
            dev.cycle_key.reset();
        }
        return;
    }
    if ((dev.cycle_key || dev.in_cycle) && !reanchor) {
        return;  // running already; a cycle in progress schedules the next itself
    }
    if (dev.cycle_key) {
        timed.erase(*dev.cycle_key);
    }
    dev.anchor_ticks = host_clock::now();
    dev.anchor_frames = dev.frames_done;
    dev.cycle_key = schedule(cycle_deadline(dev), TimedEntry{nullptr, dev.id});
}

namespace {

// The loopback timeline's sample time of a host time.
std::int64_t loopback_time(const LoopbackLink& link, std::uint64_t host, double rate) {
    // Host times are unsigned, so each side of the epoch has its own subtraction. At 48000 Hz, 10
    // ms after the epoch is sample 480 and 10 ms before it is -480.
    const double ns = host >= link.epoch_ticks ? static_cast<double>(host_clock::ticks_to_ns(host - link.epoch_ticks))
                                               : -static_cast<double>(host_clock::ticks_to_ns(link.epoch_ticks - host));
    return std::llround(ns * rate / 1e9);
}

// One tapped process's output as the aggregate device hears it.
struct TappedOutput {
    // Held by value, because the samples are read on the I/O thread while the mutex is free.
    ProcessOutput output;
    std::uint64_t start_ticks = 0;
    std::uint32_t first_channel = 0;  // of the device's input
    bool mono = false;
};

// A process's sample of `channel` at host time `t`, linearly interpolated between the
// frames of its own rate; silence before it started.
float sample_at(const TappedOutput& tapped, std::uint64_t t, std::uint32_t channel) {
    if (t < tapped.start_ticks) {
        return 0.0f;
    }
    // At 44100 Hz, 1 ms after the start is position 44.1, so the result lies a tenth of the way
    // from frame 44 to frame 45; values 0.5 and 0.7 give 0.52.
    const double pos = static_cast<double>(host_clock::ticks_to_ns(t - tapped.start_ticks)) * tapped.output.rate / 1e9;
    const auto frame = static_cast<std::uint64_t>(pos);
    const auto frac = static_cast<float>(pos - static_cast<double>(frame));
    const float a = tapped.output.signal(frame, channel);
    return frac == 0.0f ? a : a + (tapped.output.signal(frame + 1, channel) - a) * frac;
}

// The input of an aggregate device: each of its taps, in order, mixes down what its
// processes play at the device's rate into its channels.
Signal tap_signal(Core& core, const DeviceState& dev, std::uint64_t first_host) {
    std::vector<TappedOutput> tapped;
    std::uint32_t channel = 0;
    for (const SubTap& sub : dev.aggregate->taps) {
        for (const auto& [id, tap] : core.taps) {
            if (tap.description.uuid != sub.uid) {
                continue;
            }
            for (const ObjectId object : tap.description.processes) {
                const ProcessState* proc = core.process_by_object(object);
                if (proc != nullptr && proc->output.signal && proc->output.channels > 0 && proc->output.rate > 0) {
                    tapped.push_back({proc->output, proc->output_start, channel, tap.description.mono});
                }
            }
            // A tap that was found takes its channels even if nothing it lists is playing, so
            // later taps do not shift: a mono tap followed by a stereo one uses channel 0, then 1
            // and 2. A UID without a tap takes none.
            channel += tap.description.mono ? 1 : 2;
            break;
        }
    }
    if (tapped.empty()) {
        return {};
    }
    const double rate = dev.spec.nominal_rate;
    const std::uint64_t first_frame = dev.frames_done;
    return [tapped = std::move(tapped), rate, first_frame, first_host](std::uint64_t frame, std::uint32_t c) {
        // Goes through host time so processes with other sample rates line up with the device's
        // frames. Frames before first_frame must not be asked for, as the unsigned difference
        // would wrap.
        const double ns = static_cast<double>(frame - first_frame) * 1e9 / rate;
        const std::uint64_t t = first_host + host_clock::ns_to_ticks(static_cast<std::uint64_t>(std::llround(ns)));
        float sum = 0.0f;
        for (const TappedOutput& p : tapped) {
            const std::uint32_t channels = p.output.channels;
            // A mono tap averages all channels of each process and then adds the processes
            // together.
            if (p.mono) {
                if (c != p.first_channel) {
                    continue;
                }
                float avg = 0.0f;
                for (std::uint32_t k = 0; k < channels; ++k) {
                    avg += sample_at(p, t, k);
                }
                sum += avg / static_cast<float>(channels);
            } else if (c == p.first_channel || c == p.first_channel + 1) {
                // Limiting the index lets a one-channel process reach both sides of a stereo tap;
                // of a process with more than two channels, the first two are heard.
                sum += sample_at(p, t, std::min(c - p.first_channel, channels - 1));
            }
        }
        return sum;
    };
}

}  // namespace

// Runs one buffer of I/O. Entered and left with the mutex held and released in between, so
// everything the I/O thread needs is copied first. The device must exist on entry, which fire_due
// has checked.
void Core::run_cycle(std::unique_lock<std::mutex>& lock, ObjectId id, std::uint64_t due) {
    DeviceState* dev = device(id);
    const std::uint32_t frames = dev->spec.buffer_frames;
    const std::uint32_t in_channels = dev->input ? dev->input->channels : 0;
    const std::uint32_t out_channels = dev->output ? dev->output->channels : 0;
    const std::uint64_t first_frame = dev->frames_done;
    // The cycle's time is the one it was due at, as a device's clock gives it: a cycle
    // that runs late (a busy machine's I/O thread) still reads and writes the loopback
    // and the tap at its own place in the timeline, so late cycles run one after the
    // other neither overwrite each other's output nor read the same input twice.
    const std::uint64_t now = due;
    const double ns_back = std::round(static_cast<double>(frames) * 1e9 / dev->spec.nominal_rate);
    const std::uint64_t back = host_clock::ns_to_ticks(static_cast<std::uint64_t>(ns_back));
    // Shared pointers keep each procedure's state alive even if it is destroyed during the cycle.
    std::vector<std::shared_ptr<IoProcState>> procs = dev->procs;
    const double rate = dev->spec.nominal_rate;
    // Input was captured during the buffer that ends at the due time, so 512 frames at 48000 Hz
    // begin 10666667 ns earlier. The minimum stops the unsigned time from wrapping below zero.
    const std::uint64_t in_host = now - std::min(now, back);
    Signal signal = dev->signal;
    if (dev->aggregate) {
        signal = tap_signal(*this, *dev, in_host);
    }
    const std::shared_ptr<LoopbackLink> loop_in = dev->loop_in;
    const std::shared_ptr<LoopbackLink> loop_out = dev->loop_out;
    // From here until EndCycle, wait_for_cycle blocks on this device and update_cycles leaves
    // scheduling to the end of this cycle unless it reanchors.
    dev->in_cycle = true;

    std::vector<float> input(static_cast<std::size_t>(frames) * in_channels, 0.0f);
    std::vector<float> output(static_cast<std::size_t>(frames) * out_channels, 0.0f);
    std::vector<float> mix(output.size(), 0.0f);
    lock.unlock();
    // Whatever happens on the I/O thread, the device is let go again under the lock.
    struct EndCycle {
        Core* core;
        ObjectId id;
        std::unique_lock<std::mutex>& lock;
        ~EndCycle() {
            // On the normal path the lock is already back; after an exception from the I/O thread
            // it is not.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (DeviceState* dev = core->device(id)) {
                dev->in_cycle = false;
            }
            core->changed.notify_all();
        }
    } end_cycle{this, id, lock};
    // The work refers to locals of this function by reference, so run must not return before it
    // has finished.
    io.run([&] {
        // The loopback wins over a signal. Its single channel is repeated into each input channel.
        if (loop_in && in_channels > 0) {
            std::vector<float> mono(frames);
            loop_in->backend->read(loopback_time(*loop_in, in_host, rate), mono.data(), frames);
            for (std::uint32_t f = 0; f < frames; ++f) {
                for (std::uint32_t c = 0; c < in_channels; ++c) {
                    input[static_cast<std::size_t>(f) * in_channels + c] = mono[f];
                }
            }
        } else if (signal) {
            for (std::uint32_t f = 0; f < frames; ++f) {
                for (std::uint32_t c = 0; c < in_channels; ++c) {
                    input[static_cast<std::size_t>(f) * in_channels + c] = signal(first_frame + f, c);
                }
            }
        }
        Buffer in_buffer{in_channels, static_cast<std::uint32_t>(input.size() * sizeof(float)), input.data()};
        Buffer out_buffer{out_channels, static_cast<std::uint32_t>(output.size() * sizeof(float)), output.data()};
        const BufferList in_list{1, &in_buffer};
        BufferList out_list{1, &out_buffer};
        const TimeStamp now_stamp{static_cast<double>(first_frame), now,
                                  time_flag::kSampleTimeValid | time_flag::kHostTimeValid};
        const TimeStamp in_stamp{static_cast<double>(first_frame), in_host,
                                 time_flag::kSampleTimeValid | time_flag::kHostTimeValid};
        const TimeStamp out_stamp = now_stamp;
        for (const auto& p : procs) {
            // Tested again for each procedure, since an earlier one in this same cycle may have
            // stopped it.
            if (!p->started.load()) {
                continue;
            }
            // The procedures share this buffer; without clearing, samples left by one would be
            // mixed in again with the next.
            std::fill(output.begin(), output.end(), 0.0f);
            // Restores the full size in case the previous procedure changed it.
            out_buffer.bytes = static_cast<std::uint32_t>(output.size() * sizeof(float));
            p->proc(id, &now_stamp, in_channels > 0 ? &in_list : nullptr, &in_stamp,
                    out_channels > 0 ? &out_list : nullptr, &out_stamp, p->client);
            for (std::size_t i = 0; i < mix.size(); ++i) {
                // A plain sum without clipping, so several loud procedures can go beyond 1.0.
                mix[i] += output[i];
            }
        }
        if (loop_out && out_channels > 0) {
            // The feed keeps the first channel of what was played.
            std::vector<float> mono(frames);
            for (std::uint32_t f = 0; f < frames; ++f) {
                mono[f] = mix[static_cast<std::size_t>(f) * out_channels];
            }
            // Writes from the due time on, while reading starts one buffer earlier. At 512 frames,
            // the cycle at loopback sample 1024 writes up to 1535, and a cycle due at 1536 reads
            // from 1024.
            loop_out->backend->write(loopback_time(*loop_out, now, rate), mono.data(), frames);
        }
    });
    lock.lock();
    // The device may have been removed while the mutex was free; then nothing is stored and no
    // further cycle is scheduled.
    dev = device(id);
    if (dev == nullptr) {
        return;
    }
    for (const std::int32_t pid : dev->recorders) {
        // A recording process may have quit during the cycle.
        if (ProcessState* proc = process(pid)) {
            proc->recorded.channels = in_channels;
            proc->recorded.samples.insert(proc->recorded.samples.end(), input.begin(), input.end());
        }
    }
    if (out_channels > 0) {
        dev->played.channels = out_channels;
        dev->played.samples.insert(dev->played.samples.end(), mix.begin(), mix.end());
    }
    // Must come before the next deadline is computed, as cycle_deadline counts from frames_done.
    dev->frames_done += frames;
    ++dev->cycles;
    // Schedule the next cycle, unless something stopped the device meanwhile.
    if (!dev->cycle_key) {
        if (dev->spec.alive && wants_cycles(*dev)) {
            dev->cycle_key = schedule(cycle_deadline(*dev), TimedEntry{nullptr, id});
        }
    }
}

bool Core::exists(ObjectId object) {
    return object == kSystemObject || device(object) != nullptr || stream_owner.contains(object) ||
           taps.contains(object) || process_by_object(object) != nullptr;
}

ProcessState* Core::process(std::int32_t pid) {
    auto it = processes.find(pid);
    return it == processes.end() ? nullptr : &it->second;
}

ProcessState* Core::process_by_object(ObjectId object) {
    // Processes without an audio object carry this same value, so without the test one of them
    // would be returned.
    if (object == kNoObject) {
        return nullptr;
    }
    for (auto& [pid, proc] : processes) {
        if (proc.object == object) {
            return &proc;
        }
    }
    return nullptr;
}

// An override set on the tap comes first, then the default output's rate, then 48000 when there is
// no such device.
double Core::tap_rate(const TapState& tap) const {
    if (tap.rate_override) {
        return *tap.rate_override;
    }
    auto it = devices.find(default_output);
    return it == devices.end() ? 48000.0 : it->second->spec.nominal_rate;
}

// Compares with the last announced rate, so listeners hear once per change: going from 48000 to
// 44100 notifies, and calling again does not.
void Core::refresh_taps() {
    for (auto& [id, tap] : taps) {
        const double rate = tap_rate(tap);
        if (rate != tap.announced_rate) {
            tap.announced_rate = rate;
            notify(id, PropertyAddress{prop::kTapFormat, scope::kGlobal, kElementMain});
        }
    }
}

void Core::default_changed(std::uint32_t which) {
    // Tap rates follow the default output, so a new default input leaves them alone; the engines
    // are told in both cases.
    if (which == scope::kOutput) {
        refresh_taps();
    }
    engines_device_changed(kNoObject, which);
}

// One muting tap is enough, and a tap that does not mute lets the search go on. A
// muted-when-tapped tap counts only while a live aggregate device that lists it has a started
// procedure.
bool Core::muted(const ProcessState& proc) const {
    for (const auto& [id, tap] : taps) {
        const auto& listed = tap.description.processes;
        if (proc.object == kNoObject || std::find(listed.begin(), listed.end(), proc.object) == listed.end()) {
            continue;
        }
        if (tap.description.mute == MuteBehavior::kMuted) {
            return true;
        }
        if (tap.description.mute != MuteBehavior::kMutedWhenTapped) {
            continue;
        }
        for (const auto& [dev_id, dev] : devices) {
            if (!dev->aggregate || !dev->spec.alive || !any_started(*dev)) {
                continue;
            }
            for (const SubTap& sub : dev->aggregate->taps) {
                if (sub.uid == tap.description.uuid) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Lets a caller be sure that no procedure of the device is still being called. The wait gives up
// the mutex, so the device must be looked up again afterwards.
void Core::wait_for_cycle(std::unique_lock<std::mutex>& lock, ObjectId id) {
    // On the I/O thread the cycle in progress is the caller's own and could never end while it
    // waited.
    if (IoThread::current()) {
        return;
    }
    changed.wait(lock, [&] {
        DeviceState* dev = device(id);
        // A removed device counts as finished; EndCycle sends the wake-up in either case.
        return dev == nullptr || !dev->in_cycle;
    });
}

}  // namespace simplat::detail
