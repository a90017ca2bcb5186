// Direct I/O on one audio device chosen by its UID, in one direction: an output pulls the
// caller's 48 kHz mono samples through an OutputRenderer, an input hands the device's
// samples to a CaptureProcessor. The device is checked every 2 s; one found dead at two
// consecutive checks is reopened (under a new id when it came back as another object),
// with a growing delay between failed attempts. Everything except the I/O procedure runs
// on the object's own serial queue; the timer and delayed reopens reach it weakly.
//
// The device snapshot lives here too.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qxak/capture_processor.hpp"
#include "qxak/kit_objects.hpp"
#include "qxak/output_renderer.hpp"
#include "qxak/output_route.hpp"
#include "qxak/platform.hpp"
#include "qxak/properties.hpp"
#include "qxak/queue_work.hpp"

namespace qxak {

namespace {

using namespace std::chrono_literals;
using simplat::ObjectId;
using simplat::Status;

constexpr std::string_view kQueueLabel = "qxak.deviceio";
constexpr double kCanonicalRate = 48000.0;  // Hz
constexpr auto kHealthInterval = 2s;
constexpr auto kMaxReopenDelay = 30s;
constexpr int kDeadChecksBeforeReopen = 2;

simplat::PropertyAddress global(std::uint32_t selector) {
    return {selector, simplat::scope::kGlobal, simplat::kElementMain};
}

// The wait before the n-th consecutive reopen attempt (n >= 1): 1 s doubling up to 30 s.
std::chrono::milliseconds reopen_delay(std::int64_t failures) {
    // Capping the exponent keeps the shift in range however long the device stays away. One
    // failure gives 500 << 1 = 1000 ms, five give 16 s, and from six on (32 s) the 30 s limit
    // applies.
    const std::int64_t exponent = std::min<std::int64_t>(failures, 8);
    return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500LL << exponent), kMaxReopenDelay);
}

Status output_io_proc(ObjectId, const simplat::TimeStamp*, const simplat::BufferList*, const simplat::TimeStamp*,
                      simplat::BufferList* output, const simplat::TimeStamp*, void* client) {
    if (output != nullptr) {
        if (client != nullptr) {
            static_cast<OutputRenderer*>(client)->render(*output);
        } else {
            // Without a renderer the device would play whatever the buffers happen to hold, so
            // they are zeroed.
            silence(*output);
        }
    }
    return Status::kOk;
}

class DeviceIo final : public DeviceIoObject, public std::enable_shared_from_this<DeviceIo> {
public:
    using Client = std::variant<RenderCallback, CaptureCallback>;

    // Finds and checks the device and configures it; starts nothing.
    DeviceIo(const DeviceIoOptions& options, Client client)
        : world_(platform()),
          queue_(world_.make_queue(std::string(kQueueLabel))),
          uid_(options.uid),
          client_(client),
          prefer_canonical_rate_(options.prefer_canonical_rate),
          io_buffer_frames_(options.io_buffer_frames) {
        if (uid_.empty()) {
            throw QXAKError(QXAK_E_ARGUMENT, "empty device UID");
        }
        device_ = device_for_uid(uid_);
        if (device_ == simplat::kNoObject) {
            // The caller chooses the error for a device that is absent at construction; a device
            // that goes missing later is handled by reopen instead.
            throw options.missing_device;
        }
        // Done here so that a device with no stream in this direction, or with another sample
        // format, makes construction fail and not the later start.
        configure(device_);
    }

    ~DeviceIo() override {
        // stop() may throw, and an exception leaving a destructor would end the process.
        try {
            stop();
        } catch (...) {
            // Nothing is left to report a failed teardown to.
        }
    }

    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    simplat::Queue& queue() override { return *queue_; }

    void start() override {
        // Comes first so that a failed start throws before any timer exists. When I/O already
        // runs, or after stop(), it returns without doing anything.
        start_io();
        if (!health_timer_.active() && !stopped_) {
            // The timer is made here and not in the constructor because weak_from_this() yields
            // nothing until a shared_ptr owns the object. The weak reference keeps the timer from
            // prolonging the object's life.
            health_timer_ = queue_->timer(kHealthInterval, kHealthInterval, [weak = weak_from_this()] {
                run_queue_work(kQueueLabel, "health check", [&] {
                    if (const auto self = weak.lock()) {
                        self->check_health();
                    }
                });
            });
        }
    }

    void stop() override {
        if (stopped_) {
            return;
        }
        // Set before anything is torn down and never cleared: a stopped object cannot be started
        // again, and a health check or reopen that still gets to run sees the flag and returns.
        stopped_ = true;
        health_timer_.cancel();
        health_timer_ = simplat::Timer{};
        if (pending_reopen_) {
            pending_reopen_->cancel();
            pending_reopen_.reset();
        }
        stop_io();
    }

    bool is_running() const override {
        if (stopped_ || !io_proc_) {
            return false;
        }
        // A device whose state cannot be read counts as not running, the same reading that
        // check_health uses.
        return value_property<std::uint32_t>(device_, simplat::prop::kAlive).value_or(0) != 0;
    }

    double device_sample_rate() const override {
        return value_property<double>(device_, simplat::prop::kNominalRate).value_or(0.0);
    }

    std::uint32_t buffer_frames() const override {
        return value_property<std::uint32_t>(device_, simplat::prop::kBufferFrames).value_or(0);
    }

private:
    // The callback type held in client_ fixes the direction for the object's whole life; stream
    // scope, I/O procedure and client object all follow from it.
    [[nodiscard]] bool is_output() const { return std::holds_alternative<RenderCallback>(client_); }

    [[nodiscard]] std::optional<simplat::StreamFormat> stream_format(ObjectId device) const {
        const std::vector<ObjectId> streams = object_list(
            device, simplat::prop::kStreams, is_output() ? simplat::scope::kOutput : simplat::scope::kInput);
        if (streams.empty()) {
            return std::nullopt;
        }
        // Only the first stream in this direction is looked at; its format stands for the device.
        return value_property<simplat::StreamFormat>(streams.front(), simplat::prop::kVirtualFormat);
    }

    // Checks the device's format, then moves it to 48 kHz and to the buffer size asked for.
    void configure(ObjectId device) {
        const std::optional<simplat::StreamFormat> format = stream_format(device);
        if (!format) {
            throw QXAKError(QXAK_E_DEVICE,
                            "device " + uid_ + " has no " + (is_output() ? "output" : "input") + " stream");
        }
        if (!is_float32_pcm(*format)) {
            throw QXAKError(QXAK_E_FORMAT, "device " + uid_ + " does not use Float32 PCM");
        }
        // The half-hertz margin avoids a needless rate change, which would affect other users of
        // the device too. start_io reads the format again, so the renderer or processor is built
        // for the rate reported then, not for the one wished for.
        if (prefer_canonical_rate_ && std::abs(format->sample_rate - kCanonicalRate) > 0.5) {
            const double rate = kCanonicalRate;
            world_.set_property_data(device, global(simplat::prop::kNominalRate), 0, nullptr, sizeof rate, &rate);
        }
        if (io_buffer_frames_) {
            set_buffer_frames(device, *io_buffer_frames_);
        }
    }

    void set_buffer_frames(ObjectId device, std::uint32_t requested) {
        double frames = requested;
        // The range is used only when it is readable and ordered, since std::clamp needs minimum
        // <= maximum. A request for 64 frames on a device allowing 128 to 4096 becomes 128;
        // without a usable range the request goes through as it is.
        if (const auto range = value_property<simplat::ValueRange>(device, simplat::prop::kBufferFrameRange);
            range && range->minimum <= range->maximum && range->maximum > 0) {
            frames = std::clamp(frames, range->minimum, range->maximum);
        }
        const auto value = static_cast<std::uint32_t>(frames);
        world_.set_property_data(device, global(simplat::prop::kBufferFrames), 0, nullptr, sizeof value, &value);
    }

    void start_io() {
        if (io_proc_ || stopped_) {
            return;
        }
        // Read anew on each start, because configure may have changed the rate and a reopened
        // device may differ from the earlier one.
        const std::optional<simplat::StreamFormat> format = stream_format(device_);
        if (!format) {
            throw QXAKError(QXAK_E_DEVICE, "device " + uid_ + " has no stream");
        }
        // The procedure gets a bare pointer, so the object behind it has to exist before the
        // procedure is created and outlive it. renderer_ and processor_ hold that ownership, and
        // just one of them is set.
        void* client = nullptr;
        if (const auto* render = std::get_if<RenderCallback>(&client_)) {
            renderer_ = std::make_unique<OutputRenderer>(*render, format->sample_rate);
            client = renderer_.get();
        } else {
            // false mixes all the device's channels down instead of taking the first one.
            processor_ =
                std::make_unique<CaptureProcessor>(false, std::get<CaptureCallback>(client_), format->sample_rate);
            client = processor_.get();
        }
        simplat::IoProcId proc{};
        if (const Status status =
                world_.create_io_proc(device_, is_output() ? &output_io_proc : &capture_io_proc, client, &proc);
            status != Status::kOk) {
            // No procedure was created, so nothing can be using the client objects and they can go
            // at once.
            renderer_.reset();
            processor_.reset();
            throw os_call_error("AudioDeviceCreateIOProcID(" + uid_ + ")", simplat::code(status));
        }
        // Recorded before the start, so that stop_io can find and destroy the procedure when
        // starting fails.
        io_proc_ = proc;
        if (const Status status = world_.start_io(device_, proc); status != Status::kOk) {
            stop_io();
            throw os_call_error("AudioDeviceStart(" + uid_ + ")", simplat::code(status));
        }
    }

    void stop_io() {
        if (io_proc_) {
            // Both calls need the device the procedure was created on, so device_ must not change
            // while io_proc_ is set.
            world_.stop_io(device_, *io_proc_);
            world_.destroy_io_proc(device_, *io_proc_);
            io_proc_.reset();
        }
        // Only now that no cycle can call them any more.
        renderer_.reset();
        processor_.reset();
    }

    void check_health() {
        // While a delayed reopen is waiting, the checks stand back; otherwise each would reopen at
        // once and defeat the growing delay.
        if (stopped_ || reopen_pending_) {
            return;
        }
        // A missing procedure counts as dead just like a device that is gone, so I/O that was lost
        // is also brought back.
        if (io_proc_ && value_property<std::uint32_t>(device_, simplat::prop::kAlive).value_or(0) != 0) {
            dead_checks_ = 0;
            return;
        }
        // One bad reading is forgiven, as the next good one resets the count. With a check every 2
        // s, the reopen comes on the second bad check in a row.
        if (++dead_checks_ >= kDeadChecksBeforeReopen) {
            reopen();
        }
    }

    void reopen() {
        // Reached both from a health check and from the delayed work itself, so the record of that
        // work is cleared first. A failure below sets it again.
        reopen_pending_ = false;
        pending_reopen_.reset();
        // Cancelling may come too late for work that has already begun, so the flag is asked again
        // here.
        if (stopped_) {
            return;
        }
        try {
            // Has to precede the change of device_, because the old procedure is destroyed under
            // the old id.
            stop_io();
            const ObjectId device = device_for_uid(uid_);
            if (device == simplat::kNoObject) {
                throw QXAKError(QXAK_E_DEVICE, "device " + uid_ + " is gone");
            }
            configure(device);
            // Taken over only after configure accepted the device; if that throws, the previous id
            // stays.
            device_ = device;
            start_io();
        } catch (...) {
            // Whatever failed, the next attempt is scheduled: a kit error is dropped (the
            // retry speaks for it), anything else is logged.
            log_unexpected_failure(kQueueLabel, "reopen");
            // Counted before the delay is worked out, so the first failure waits 1 s and the
            // second 2 s.
            ++reopen_failures_;
            pending_reopen_ = queue_->after(reopen_delay(reopen_failures_), [weak = weak_from_this()] {
                run_queue_work(kQueueLabel, "reopen", [&] {
                    if (const auto self = weak.lock()) {
                        self->reopen();
                    }
                });
            });
            // Raised only once the work is queued. If queueing throws, the flag stays down and
            // does not hold back the next health check.
            reopen_pending_ = true;
            return;
        }
        // Only a complete reopen clears both counts, so a device that keeps failing keeps its long
        // delay.
        dead_checks_ = 0;
        reopen_failures_ = 0;
    }

    simplat::World& world_;
    std::shared_ptr<simplat::Queue> queue_;
    std::string uid_;
    Client client_;
    bool prefer_canonical_rate_;
    std::optional<std::uint32_t> io_buffer_frames_;
    ObjectId device_ = simplat::kNoObject;
    // Holds a value exactly from the creation of the procedure to its destruction, which makes it
    // the test for whether there is I/O to stop.
    std::optional<simplat::IoProcId> io_proc_;
    std::unique_ptr<OutputRenderer> renderer_;    // the output procedure's client
    std::unique_ptr<CaptureProcessor> processor_;  // the input procedure's client
    bool stopped_ = false;
    simplat::Timer health_timer_;
    std::optional<simplat::Work> pending_reopen_;
    // Bad checks in a row; delayed attempts that fail leave it as it is.
    std::int64_t dead_checks_ = 0;
    std::int64_t reopen_failures_ = 0;
    bool reopen_pending_ = false;
};

}  // namespace

// The callback's type picks the variant member and with it the direction. A shared_ptr is
// required, as the timer and the delayed reopens refer to the object weakly.
std::shared_ptr<DeviceIoObject> make_output_device_io(const DeviceIoOptions& options, RenderCallback render) {
    return std::make_shared<DeviceIo>(options, render);
}

std::shared_ptr<DeviceIoObject> make_input_device_io(const DeviceIoOptions& options, CaptureCallback capture) {
    return std::make_shared<DeviceIo>(options, capture);
}

DeviceSnapshot device_snapshot(const std::optional<std::string>& virtual_mic_uid) {
    DeviceSnapshot snapshot;
    // Each part of the snapshot is filled independently: without a default input its name stays
    // unset, and the output is still looked up.
    if (const auto input = value_property<ObjectId>(simplat::kSystemObject, simplat::prop::kDefaultInput);
        input && *input != simplat::kNoObject) {
        snapshot.default_input_name = string_property(*input, simplat::prop::kName, simplat::scope::kGlobal);
    }
    if (const std::optional<ObjectId> output = effective_output_device()) {
        snapshot.default_output_name = string_property(*output, simplat::prop::kName, simplat::scope::kGlobal);
        snapshot.output_is_headphones = headphones_guess(*output);
    }
    // An absent or empty UID skips the lookup, and whether the microphone is in use is asked only
    // when its device was found.
    if (virtual_mic_uid && !virtual_mic_uid->empty()) {
        if (const ObjectId mic = device_for_uid(*virtual_mic_uid); mic != simplat::kNoObject) {
            snapshot.virtual_mic_installed = true;
            snapshot.virtual_mic_in_use =
                value_property<std::uint32_t>(mic, simplat::prop::kRunningSomewhere).value_or(0) != 0;
        }
    }
    return snapshot;
}

}  // namespace qxak
