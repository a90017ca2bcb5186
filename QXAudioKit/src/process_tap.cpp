// Capture of what a meeting application plays, through a process tap on its processes and a
// private aggregate device around the tap.
//
// The capture keeps itself alive for a whole session: processes of the application that
// appear later join the tap (after a 500 ms settling delay), a change of the tap's format
// gets a fresh aggregate device, an aggregate device found dead at two consecutive checks
// gets a fresh tap and device, and failed rebuilds are retried with a growing delay.
// Everything except the I/O procedure runs on the capture's own serial queue; timers,
// listeners and delayed work reach the capture weakly.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/uuid.hpp"
#include "qxak/capture_processor.hpp"
#include "qxak/kit_objects.hpp"
#include "qxak/platform.hpp"
#include "qxak/properties.hpp"
#include "qxak/queue_work.hpp"
#include "qxak/trace.hpp"
#include "simplat/process.hpp"
#include "simplat/tap.hpp"

namespace qxak {

namespace {

using namespace std::chrono_literals;
using simplat::ObjectId;
using simplat::Status;

constexpr std::string_view kQueueLabel = "qxak.tap";
constexpr double kCanonicalRate = 48000.0;  // Hz
constexpr auto kCheckInterval = 2s;
constexpr auto kUpdateDelay = 500ms;
constexpr auto kMaxRestartDelay = 30s;
constexpr int kDeadChecksBeforeRebuild = 2;
constexpr char kTapName[] = "QXAudioKit meeting capture";
constexpr char kAggregateName[] = "QXAudioKit Tap";

simplat::PropertyAddress global(std::uint32_t selector) {
    return {selector, simplat::scope::kGlobal, simplat::kElementMain};
}

std::string upper_uuid() {
    std::string text = qx::Uuid::v4().to_string();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The wait before the n-th consecutive retry (n >= 1): 0.5 s doubling up to 30 s.
std::chrono::milliseconds restart_delay(std::int64_t failures) {
    const std::int64_t exponent = std::min<std::int64_t>(failures, 9) - 1;
    const auto delay = std::chrono::milliseconds(500LL << std::max<std::int64_t>(exponent, 0));
    return std::min<std::chrono::milliseconds>(delay, kMaxRestartDelay);
}

class ProcessTapCapture final : public TapObject, public std::enable_shared_from_this<ProcessTapCapture> {
public:
    ProcessTapCapture(TapTarget target, CaptureCallback callback)
        : world_(platform()),
          queue_(world_.make_queue(std::string(kQueueLabel))),
          target_(std::move(target)),
          callback_(callback),
          uuid_(upper_uuid()) {}

    ~ProcessTapCapture() override {
        try {
            stop();
        } catch (...) {
            // Nothing is left to report a failed teardown to.
        }
    }

    ProcessTapCapture(const ProcessTapCapture&) = delete;
    ProcessTapCapture& operator=(const ProcessTapCapture&) = delete;

    simplat::Queue& queue() override { return *queue_; }

    void start() override {
        if (!world_.os_at_least({14, 4, 0})) {
            throw QXAKError(QXAK_E_UNSUPPORTED_OS, "process taps need macOS 14.4 or later");
        }
        if (started_) {
            return;
        }
        Trace trace("meeting tap");
        const std::vector<ObjectId> selection = select_processes();
        trace.mark("process objects");
        if (selection.empty() && !target_running()) {
            throw QXAKError(QXAK_E_NO_PROCESS, "no running process matches " + target_.description());
        }
        try {
            create_tap(selection);
            trace.mark("tap created");
            start_aggregate(trace);
            install_watchers();
        } catch (...) {
            stop();
            throw;
        }
        trace.mark("listeners");
        started_ = true;
    }

    void stop() override {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        remove_watchers();
        teardown_aggregate();
        destroy_tap();
    }

    bool is_running() const override {
        if (!started_ || stopped_ || !io_proc_) {
            return false;
        }
        return value_property<std::uint32_t>(aggregate_, simplat::prop::kAlive).value_or(0) != 0;
    }

    std::uint32_t process_count() const override { return static_cast<std::uint32_t>(tapped_.size()); }

private:
    enum class Restart { kAggregate, kFull };

    [[nodiscard]] bool live() const { return started_ && !stopped_; }

    // ---- Processes ---------------------------------------------------------------------

    [[nodiscard]] std::vector<ObjectId> select_processes() const {
        if (const auto* pid = std::get_if<std::int32_t>(&target_.what)) {
            const ObjectId object = process_object_for_pid(*pid);
            return object == simplat::kNoObject ? std::vector<ObjectId>{} : std::vector<ObjectId>{object};
        }
        const BundleMatcher& matcher = std::get<BundleTarget>(target_.what).matcher;
        const std::int32_t own = world_.own_pid();
        const std::vector<AudioProcessInfo> processes = AudioProcessInfo::all();
        const BundleResolver resolve(processes);
        std::vector<ObjectId> selection;
        for (const AudioProcessInfo& process : processes) {
            if (process.pid == own || process.responsible_pid == own) {
                continue;
            }
            bool keep = !process.bundle_id.empty() && matcher.matches(process.bundle_id);
            if (!keep && process.responsible_pid > 0 && process.responsible_pid != process.pid) {
                const std::optional<std::string> parent = resolve(process.responsible_pid);
                keep = parent && matcher.matches(*parent);
            }
            if (keep) {
                selection.push_back(process.object);
            }
        }
        return selection;
    }

    [[nodiscard]] bool target_running() const {
        if (const auto* pid = std::get_if<std::int32_t>(&target_.what)) {
            const int result = world_.kill(*pid, 0);
            return result == 0 || result == EPERM;
        }
        const BundleMatcher& matcher = std::get<BundleTarget>(target_.what).matcher;
        if (const auto* app = std::get_if<BundleMatcher::AppRule>(&matcher.rule())) {
            return !world_.running_apps_with_bundle_id(app->definition.bundle_id).empty();
        }
        const std::vector<simplat::RunningApp> apps = world_.running_apps();
        return std::any_of(apps.begin(), apps.end(),
                           [&](const simplat::RunningApp& app) { return matcher.matches(app.bundle_id); });
    }

    [[nodiscard]] bool adds_process(const std::vector<ObjectId>& selection) const {
        return std::any_of(selection.begin(), selection.end(), [&](ObjectId object) {
            return std::find(tapped_.begin(), tapped_.end(), object) == tapped_.end();
        });
    }

    [[nodiscard]] simplat::TapDescription tap_description(const std::vector<ObjectId>& selection) const {
        return simplat::TapDescription{.processes = selection,
                                       .mono = false,
                                       .uuid = uuid_,
                                       .name = kTapName,
                                       .is_private = true,
                                       .mute = simplat::MuteBehavior::kMutedWhenTapped};
    }

    // ---- Tap and aggregate device ------------------------------------------------------

    void create_tap(const std::vector<ObjectId>& selection) {
        ObjectId tap = simplat::kNoObject;
        const Status status = world_.create_process_tap(tap_description(selection), &tap);
        if (status != Status::kOk) {
            throw os_call_error("AudioHardwareCreateProcessTap", simplat::code(status));
        }
        tap_ = tap;
        tapped_ = selection;
    }

    void destroy_tap() {
        if (tap_ != simplat::kNoObject) {
            world_.destroy_process_tap(tap_);
            tap_ = simplat::kNoObject;
        }
    }

    // Builds a fresh aggregate device around the tap and starts capturing from it. What was
    // created before a failure stays recorded for the caller's teardown, except an I/O
    // procedure whose device would not start: that one is ended here, so that the capture
    // reads as not running and a delayed restart can build again.
    void start_aggregate(Trace& trace) {
        ++generation_;
        const simplat::AggregateDescription description{
            .name = kAggregateName,
            .uid = "qxak.tap." + uuid_ + "." + std::to_string(generation_),
            .is_private = true,
            .is_stacked = false,
            .tap_auto_start = true,
            .taps = {{.uid = uuid_, .drift_compensation = true}},
        };
        ObjectId device = simplat::kNoObject;
        if (const Status status = world_.create_aggregate_device(description, &device); status != Status::kOk) {
            throw os_call_error("AudioHardwareCreateAggregateDevice", simplat::code(status));
        }
        aggregate_ = device;
        trace.mark("aggregate created");

        if (const auto rate = value_property<double>(aggregate_, simplat::prop::kNominalRate);
            rate && std::abs(*rate - kCanonicalRate) > 0.5) {
            const double canonical = kCanonicalRate;
            world_.set_property_data(aggregate_, global(simplat::prop::kNominalRate), 0, nullptr, sizeof canonical,
                                     &canonical);
        }
        trace.mark("sample rate");

        const std::vector<ObjectId> streams =
            object_list(aggregate_, simplat::prop::kStreams, simplat::scope::kInput);
        const std::optional<simplat::StreamFormat> format =
            streams.empty() ? std::nullopt
                            : value_property<simplat::StreamFormat>(streams.front(), simplat::prop::kVirtualFormat);
        if (!format) {
            throw QXAKError(QXAK_E_DEVICE, "tap aggregate device has no input stream");
        }
        if (!is_float32_pcm(*format)) {
            throw QXAKError(QXAK_E_FORMAT, "tap stream is not Float32 PCM");
        }
        processor_ = std::make_unique<CaptureProcessor>(false, callback_, format->sample_rate);

        simplat::IoProcId proc{};
        if (const Status status = world_.create_io_proc(aggregate_, &capture_io_proc, processor_.get(), &proc);
            status != Status::kOk) {
            throw os_call_error("AudioDeviceCreateIOProcID", simplat::code(status));
        }
        io_proc_ = proc;
        trace.mark("io proc");

        if (const Status status = world_.start_io(aggregate_, proc); status != Status::kOk) {
            end_io_proc();
            throw os_call_error("AudioDeviceStart(tap)", simplat::code(status));
        }
        trace.mark("device started");
    }

    void end_io_proc() {
        if (io_proc_) {
            world_.stop_io(aggregate_, *io_proc_);
            world_.destroy_io_proc(aggregate_, *io_proc_);
            io_proc_.reset();
        }
    }

    void teardown_aggregate() {
        end_io_proc();
        if (aggregate_ != simplat::kNoObject) {
            world_.destroy_aggregate_device(aggregate_);
            aggregate_ = simplat::kNoObject;
        }
        // Only now that no cycle can call it any more.
        processor_.reset();
    }

    // ---- Watchers ----------------------------------------------------------------------

    // A queue block that runs `member` while the capture lives; nothing it raises leaves.
    template <class Member>
    auto weakly(Member member, std::string_view name) {
        return [weak = weak_from_this(), member, name] {
            run_queue_work(kQueueLabel, name, [&] {
                if (const auto self = weak.lock()) {
                    ((*self).*member)();
                }
            });
        };
    }

    // The listeners and the timer. A listener add that fails, by its status or by raising,
    // fails the step: a capture without them would miss format changes and new processes
    // for good, so the start reports it and a rebuild retries (the listener added before
    // it stays recorded for the teardown).
    void install_watchers() {
        auto on_processes = weakly(&ProcessTapCapture::check, "process check");
        add_listener(simplat::kSystemObject, simplat::prop::kProcessObjects,
                     [on_processes](ObjectId, const simplat::PropertyAddress&) { on_processes(); },
                     process_listener_);
        auto on_format = weakly(&ProcessTapCapture::rebuild_aggregate, "format rebuild");
        add_listener(tap_, simplat::prop::kTapFormat,
                     [on_format](ObjectId, const simplat::PropertyAddress&) { on_format(); }, format_listener_);
        rescan_timer_ = queue_->timer(kCheckInterval, kCheckInterval, weakly(&ProcessTapCapture::check, "process check"));
    }

    template <class Listener>
    void add_listener(ObjectId object, std::uint32_t selector, Listener listener,
                      std::optional<simplat::ListenerId>& registration) {
        simplat::ListenerId id{};
        if (const Status status = world_.add_listener(object, global(selector), queue_, std::move(listener), &id);
            status != Status::kOk) {
            throw os_call_error("AudioObjectAddPropertyListenerBlock", simplat::code(status));
        }
        registration = id;
    }

    void remove_watchers() {
        rescan_timer_.cancel();
        rescan_timer_ = simplat::Timer{};
        if (pending_update_) {
            pending_update_->cancel();
            pending_update_.reset();
        }
        if (process_listener_) {
            world_.remove_listener(simplat::kSystemObject, global(simplat::prop::kProcessObjects), *process_listener_);
            process_listener_.reset();
        }
        if (format_listener_) {
            world_.remove_listener(tap_, global(simplat::prop::kTapFormat), *format_listener_);
            format_listener_.reset();
        }
    }

    // ---- Upkeep ------------------------------------------------------------------------

    // Every timer tick and every change of the process list: the device's health, then
    // whether processes joined.
    void check() {
        if (live() && !restart_pending_ && io_proc_) {
            if (value_property<std::uint32_t>(aggregate_, simplat::prop::kAlive).value_or(0) != 0) {
                dead_checks_ = 0;
            } else if (++dead_checks_ >= kDeadChecksBeforeRebuild) {
                dead_checks_ = 0;
                rebuild_all();
            }
        }
        if (!live() || tap_ == simplat::kNoObject || pending_update_) {
            return;
        }
        if (std::holds_alternative<std::int32_t>(target_.what) && !tapped_.empty()) {
            return;
        }
        if (!adds_process(select_processes())) {
            return;
        }
        pending_update_ = queue_->after(kUpdateDelay, weakly(&ProcessTapCapture::update_processes, "process update"));
    }

    // Gives the tap the processes selected now when some joined; the device keeps running.
    // Processes that left stay listed until then.
    void update_processes() {
        pending_update_.reset();
        if (!live() || tap_ == simplat::kNoObject) {
            return;
        }
        const std::vector<ObjectId> selection = select_processes();
        if (selection.empty() || !adds_process(selection)) {
            return;
        }
        const simplat::TapDescription description = tap_description(selection);
        const simplat::TapDescription* reference = &description;
        if (world_.set_property_data(tap_, global(simplat::prop::kTapDescription), 0, nullptr, sizeof reference,
                                     &reference) == Status::kOk) {
            tapped_ = selection;
        }
    }

    // The tap's format changed: a fresh aggregate device around the same tap.
    void rebuild_aggregate() {
        if (!live()) {
            return;
        }
        try {
            teardown_aggregate();
            Trace trace("meeting tap rebuild");
            start_aggregate(trace);
        } catch (...) {
            log_unexpected_failure(kQueueLabel, "format rebuild");
            schedule_restart(Restart::kAggregate);
            return;
        }
        restart_failures_ = 0;
    }

    // The device died: a fresh tap over the processes selected now and a fresh device.
    void rebuild_all() {
        if (!live()) {
            return;
        }
        bool watching = false;
        try {
            remove_watchers();
            teardown_aggregate();
            destroy_tap();
            create_tap(select_processes());
            Trace trace("meeting tap rebuild");
            start_aggregate(trace);
            // Inside the retry: a listener add that fails leaves the capture without its
            // watchers and timer, which only a later rebuild puts back. Logged whatever
            // failed, as nothing else would tell of a capture without its watchers.
            watching = true;
            install_watchers();
        } catch (...) {
            log_unexpected_failure(kQueueLabel, "full rebuild", watching);
            schedule_restart(Restart::kFull);
            return;
        }
        restart_failures_ = 0;
    }

    void schedule_restart(Restart kind) {
        ++restart_failures_;
        restart_pending_ = true;
        queue_->after(restart_delay(restart_failures_), [weak = weak_from_this(), kind] {
            run_queue_work(kQueueLabel, "delayed restart", [&] {
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                self->restart_pending_ = false;
                if (!self->live()) {
                    return;
                }
                if (kind == Restart::kFull) {
                    self->rebuild_all();
                } else if (!self->io_proc_) {
                    self->rebuild_aggregate();
                }
            });
        });
    }

    simplat::World& world_;
    std::shared_ptr<simplat::Queue> queue_;
    TapTarget target_;
    CaptureCallback callback_;
    std::string uuid_;  // upper-case text form; names the tap and every aggregate device
    ObjectId tap_ = simplat::kNoObject;
    ObjectId aggregate_ = simplat::kNoObject;
    std::optional<simplat::IoProcId> io_proc_;
    std::unique_ptr<CaptureProcessor> processor_;  // the I/O procedure's client
    std::vector<ObjectId> tapped_;
    std::int64_t generation_ = 0;
    bool started_ = false;
    bool stopped_ = false;
    std::optional<simplat::ListenerId> process_listener_;
    std::optional<simplat::ListenerId> format_listener_;
    simplat::Timer rescan_timer_;
    std::optional<simplat::Work> pending_update_;
    std::int64_t restart_failures_ = 0;
    bool restart_pending_ = false;
    std::int64_t dead_checks_ = 0;
};

}  // namespace

std::shared_ptr<TapObject> make_process_tap(const TapTarget& target, CaptureCallback callback) {
    return std::make_shared<ProcessTapCapture>(target, callback);
}

}  // namespace qxak
