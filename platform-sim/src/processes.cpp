// Processes, the running-applications registry, signal checks, symbol lookups, privacy
// answers and the workspace's accessibility flags of the simulated world.

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core.hpp"
#include "simplat/host_clock.hpp"

namespace simplat {

using detail::Core;
using detail::ProcessState;

namespace {

PropertyAddress global_address(std::uint32_t selector) { return {selector, scope::kGlobal, kElementMain}; }

// Does nothing for a process that already has an object, so launch, add_audio_object, play and
// start_recording can all call it freely. The id joins process_order before the notification, so
// the list is already complete when listeners are told.
void give_object(Core& core, ProcessState& proc) {
    if (proc.object != kNoObject) {
        return;
    }
    proc.object = core.next_object++;
    core.process_order.push_back(proc.object);
    core.notify(kSystemObject, global_address(prop::kProcessObjects));
}

RunningApp app_of(const ProcessState& proc) { return RunningApp{proc.spec.pid, proc.spec.bundle_id, proc.spec.name}; }

// Ends a recording: the device no longer runs for the process.
void end_recording(Core& core, ProcessState& proc) {
    // A process that isn't recording passes straight through, which lets quit and start_recording
    // call this without checking first.
    if (proc.recording == kNoObject) {
        return;
    }
    if (detail::DeviceState* dev = core.device(proc.recording)) {
        // The state is compared before and after the pid is removed, because another user may keep
        // the device running. With two recording processes, the first to stop causes no
        // notification and the second may.
        const bool before = detail::running_somewhere(*dev);
        std::erase(dev->recorders, proc.spec.pid);
        core.update_cycles(*dev);
        if (before != detail::running_somewhere(*dev)) {
            core.notify(dev->id, global_address(prop::kRunningSomewhere));
        }
    }
    // Cleared even when the device can no longer be found, so the process doesn't keep pointing at
    // a removed device.
    proc.recording = kNoObject;
}

// Takes the flag by reference so that it can compare, store and announce in one step. Setting the
// same value again is silent, and a process without an audio object still gets the new value, but
// there is no object to notify about.
void set_flag(Core& core, ProcessState& proc, bool& flag, bool value, std::uint32_t selector) {
    if (flag != value) {
        flag = value;
        if (proc.object != kNoObject) {
            core.notify(proc.object, global_address(selector));
        }
    }
}

// The platform's plain functions reach the current world.
std::int32_t responsible_pid(std::int32_t pid) {
    auto core = detail::current_core();
    // Without a current world the answer is the same -1 as for an unknown pid.
    if (!core) {
        return -1;
    }
    std::lock_guard lock(core->mutex);
    const ProcessState* proc = core->process(pid);
    if (proc == nullptr) {
        return -1;
    }
    // A responsible pid of zero or below means the process answers for itself: pid 500 with 0
    // gives 500, while pid 500 with 400 gives 400.
    return proc->spec.responsible_pid > 0 ? proc->spec.responsible_pid : pid;
}

// Reports the stored answer and asks nobody. A missing world or any service other than
// kSystemAudioService gets the fixed answer 2 before the lock is taken.
std::int32_t privacy_preflight(StringRef service, const void*) {
    auto core = detail::current_core();
    if (!core || text(service) != kSystemAudioService) {
        return 2;
    }
    std::lock_guard lock(core->mutex);
    return core->system_audio_preflight;
}

void privacy_request(StringRef service, const void*, AccessCompletion done, void* context) {
    auto core = detail::current_core();
    if (!core) {
        return;
    }
    std::lock_guard lock(core->mutex);
    // Counted before the service is checked, so requests for other services and requests without
    // an answer show up in system_audio_requests too.
    ++core->system_audio_requests;
    if (text(service) != kSystemAudioService || !core->system_audio_answer) {
        return;  // the user never answers
    }
    // The answer is stored as the new preflight result, so later preflight calls agree with what
    // the completion is told. An answer of 0 counts as granted and any other value as refused.
    core->system_audio_preflight = *core->system_audio_answer;
    const bool granted = *core->system_audio_answer == 0;
    if (done != nullptr) {
        // The completion goes to the global queue instead of being called here, where the core's
        // mutex is held. It captures plain copies of done and context, so the caller must keep
        // what context points to valid until it has run.
        core->enqueue(core->global, detail::Block{[done, granted, context] { done(granted, context); }, nullptr});
    }
}

// The only library the world knows besides the default scope.
const char kPrivacyLibraryHandle = 0;

}  // namespace

// ---- Platform face -----------------------------------------------------------------------

std::int32_t World::own_pid() const { return static_cast<std::int32_t>(::getpid()); }

// Supports just the existence check, signal 0; no simulated process can be ended this way, quit
// does that.
int World::kill(std::int32_t pid, int signal) {
    if (signal != 0) {
        return EINVAL;
    }
    std::lock_guard lock(core_->mutex);
    const ProcessState* proc = core_->process(pid);
    if (proc == nullptr) {
        // The host process counts as existing even if it was never launched into the world. Any
        // other unknown pid gives ESRCH.
        return pid == own_pid() ? 0 : ESRCH;
    }
    // EPERM still tells the caller that the process exists, but belongs to another user.
    return proc->spec.other_user ? EPERM : 0;
}

World::Library World::open_library(const std::string& path) {
    std::lock_guard lock(core_->mutex);
    // The handle is the address of a constant; its value carries no meaning, and find_symbol
    // recognizes the library by comparing that address.
    return path == kPrivacyLibraryPath && core_->privacy_library ? &kPrivacyLibraryHandle : nullptr;
}

void* World::find_symbol(Library library, const std::string& name) {
    std::lock_guard lock(core_->mutex);
    // The default scope offers one symbol, the responsible pid lookup, and it is answered here
    // before the library handle is looked at.
    if (library == kDefaultScope) {
        return name == kResponsiblePidSymbol && core_->responsible_lookup ? reinterpret_cast<void*>(&responsible_pid)
                                                                          : nullptr;
    }
    // The presence flag is checked again, so a handle opened earlier finds no symbols once
    // set_privacy_library has removed the library.
    if (library != &kPrivacyLibraryHandle || !core_->privacy_library) {
        return nullptr;
    }
    if (name == kPrivacyPreflightSymbol && core_->privacy_preflight_symbol) {
        return reinterpret_cast<void*>(&privacy_preflight);
    }
    if (name == kPrivacyRequestSymbol && core_->privacy_request_symbol) {
        return reinterpret_cast<void*>(&privacy_request);
    }
    return nullptr;
}

std::vector<RunningApp> World::running_apps() const {
    std::lock_guard lock(core_->mutex);
    std::vector<RunningApp> apps;
    for (const auto& [pid, proc] : core_->processes) {
        // Processes not marked as apps stay out of this list although kill and the audio calls
        // still know them.
        if (proc.spec.app) {
            apps.push_back(app_of(proc));
        }
    }
    return apps;
}

std::vector<RunningApp> World::running_apps_with_bundle_id(const std::string& bundle_id) const {
    // Takes no lock itself, since running_apps locks and returns copies; the filter then works on
    // those copies.
    std::vector<RunningApp> apps = running_apps();
    // An empty bundle id matches nothing, so processes without a bundle id can't be found by
    // searching for an empty one.
    std::erase_if(apps, [&](const RunningApp& app) { return bundle_id.empty() || app.bundle_id != bundle_id; });
    return apps;
}

std::optional<RunningApp> World::running_app_for_pid(std::int32_t pid) const {
    std::lock_guard lock(core_->mutex);
    const ProcessState* proc = core_->process(pid);
    // A process that exists but isn't an app is treated like an unknown pid, in line with
    // running_apps.
    if (proc == nullptr || !proc->spec.app) {
        return std::nullopt;
    }
    return app_of(*proc);
}

AccessibilityFlags World::accessibility() const {
    std::lock_guard lock(core_->mutex);
    return core_->accessibility;
}

bool World::os_at_least(const OsVersion& v) const {
    std::lock_guard lock(core_->mutex);
    const OsVersion& os = core_->os;
    // The first differing part decides and the later ones no longer count: major 3 against 2 is
    // true even with minor 0 against 9. Equal versions reach the last comparison and give true.
    if (os.major != v.major) {
        return os.major > v.major;
    }
    if (os.minor != v.minor) {
        return os.minor > v.minor;
    }
    return os.patch >= v.patch;
}

std::uint32_t World::microphone_authorization() const {
    std::lock_guard lock(core_->mutex);
    return core_->mic_auth;
}

void World::request_microphone_access(AccessCompletion done, void* context) {
    std::lock_guard lock(core_->mutex);
    ++core_->mic_requests;
    // The prepared answer is used just while the status is undetermined. Once decided, further
    // requests are counted and answered from the stored status, without asking again.
    if (core_->mic_auth == mic_auth::kNotDetermined) {
        if (!core_->mic_answer) {
            // The status stays undetermined and the completion is not queued, so a caller that
            // waits for it keeps waiting. A later request can still be answered.
            return;  // the user never answers
        }
        core_->mic_auth = *core_->mic_answer ? mic_auth::kAuthorized : mic_auth::kDenied;
    }
    // Derived from the status, not from the prepared answer, so a status set through
    // set_microphone_authorization is honored as well. Everything but kAuthorized reads as
    // refused.
    const bool granted = core_->mic_auth == mic_auth::kAuthorized;
    if (done != nullptr) {
        core_->enqueue(core_->global, detail::Block{[done, granted, context] { done(granted, context); }, nullptr});
    }
}

// ---- Control face ------------------------------------------------------------------------

std::int32_t World::launch(const ProcessSpec& spec) {
    std::lock_guard lock(core_->mutex);
    ProcessSpec s = spec;
    if (s.pid <= 0) {
        // Skips pids in use and the host's own pid. With next_pid at 100 and 100 taken, the
        // process gets 101 and the counter moves on to 102.
        while (core_->processes.contains(core_->next_pid) || core_->next_pid == own_pid()) {
            ++core_->next_pid;
        }
        s.pid = core_->next_pid++;
    } else if (core_->processes.contains(s.pid)) {
        // Thrown before anything is inserted, so a failed launch leaves the world unchanged.
        throw std::invalid_argument("launch: pid " + std::to_string(s.pid) + " is in use");
    }
    ProcessState& proc = core_->processes[s.pid];
    proc.spec = s;
    if (s.audio_object) {
        give_object(*core_, proc);
    }
    return s.pid;
}

void World::quit(std::int32_t pid) {
    std::lock_guard lock(core_->mutex);
    ProcessState* proc = core_->process(pid);
    if (proc == nullptr) {
        return;
    }
    // Must come before the erase, because it needs the process state to find the device and take
    // the pid off its recorders.
    end_recording(*core_, *proc);
    // Copied out because proc points into the map and is invalid after the erase.
    const ObjectId object = proc->object;
    core_->processes.erase(pid);
    if (object != kNoObject) {
        std::erase(core_->process_order, object);
        std::erase_if(core_->listeners, [&](const detail::ListenerReg& r) {
            if (r.object == object) {
                // The live flag is cleared before the registration goes, so whoever else holds the
                // flag can see that the listener has ended.
                r.live->store(false);
                return true;
            }
            return false;
        });
        // Sent last, when the object has left process_order and its listeners are removed, so a
        // reader of the list finds the process gone.
        core_->notify(kSystemObject, global_address(prop::kProcessObjects));
    }
}

ObjectId World::add_audio_object(std::int32_t pid) {
    std::lock_guard lock(core_->mutex);
    ProcessState* proc = core_->process(pid);
    if (proc == nullptr) {
        return kNoObject;
    }
    give_object(*core_, *proc);
    return proc->object;
}

ObjectId World::audio_object(std::int32_t pid) const {
    std::lock_guard lock(core_->mutex);
    const ProcessState* proc = core_->process(pid);
    return proc == nullptr ? kNoObject : proc->object;
}

void World::play(std::int32_t pid, ProcessOutput output) {
    std::lock_guard lock(core_->mutex);
    ProcessState* proc = core_->process(pid);
    if (proc == nullptr) {
        return;
    }
    give_object(*core_, *proc);  // a process that plays is an audio process
    // Replacing one signal with another restarts output_start but sends no notification, since the
    // running state is unchanged. An output without a signal makes the process count as not
    // playing.
    const bool was_playing = proc->output.signal != nullptr;
    proc->output = std::move(output);
    proc->output_start = host_clock::now();
    if (was_playing != (proc->output.signal != nullptr)) {
        core_->notify(proc->object, global_address(prop::kProcessRunningOutput));
    }
}

void World::stop_playing(std::int32_t pid) {
    std::lock_guard lock(core_->mutex);
    ProcessState* proc = core_->process(pid);
    if (proc == nullptr || !proc->output.signal) {
        return;
    }
    // Clearing the signal is what ends playback; audible and kProcessRunningOutput both derive
    // their answer from it.
    proc->output.signal = nullptr;
    if (proc->object != kNoObject) {
        core_->notify(proc->object, global_address(prop::kProcessRunningOutput));
    }
}

void World::set_running_input(std::int32_t pid, bool running) {
    std::lock_guard lock(core_->mutex);
    if (ProcessState* proc = core_->process(pid)) {
        // Changes the reported flag alone. No device is attached and nothing is recorded;
        // start_recording does that and sets the same flag.
        set_flag(*core_, *proc, proc->running_input, running, prop::kProcessRunningInput);
    }
}

bool World::audible(std::int32_t pid) const {
    std::lock_guard lock(core_->mutex);
    const ProcessState* proc = core_->process(pid);
    // A muted process still counts as running output in its property, but is not audible here.
    return proc != nullptr && proc->output.signal && !core_->muted(*proc);
}

void World::start_recording(std::int32_t pid, ObjectId device) {
    std::lock_guard lock(core_->mutex);
    ProcessState* proc = core_->process(pid);
    detail::DeviceState* dev = core_->device(device);
    // Checked before end_recording, so a request with an unknown device or one without input
    // leaves a current recording in place.
    if (proc == nullptr || dev == nullptr || !dev->input) {
        return;
    }
    // A process records from one device at a time. Ending the old recording first also keeps the
    // pid from being listed twice when the same device is chosen again.
    end_recording(*core_, *proc);
    give_object(*core_, *proc);
    // Read after the old recording has ended, because that may have stopped this very device, in
    // which case the start has to be announced again.
    const bool before = detail::running_somewhere(*dev);
    proc->recording = device;
    // Starts with the device's input channel count and no samples, dropping what the previous
    // recording held.
    proc->recorded = PlayedAudio{dev->input->channels, {}};
    dev->recorders.push_back(pid);
    core_->update_cycles(*dev);
    if (!before) {
        core_->notify(device, global_address(prop::kRunningSomewhere));
    }
    set_flag(*core_, *proc, proc->running_input, true, prop::kProcessRunningInput);
}

void World::stop_recording(std::int32_t pid) {
    std::lock_guard lock(core_->mutex);
    if (ProcessState* proc = core_->process(pid)) {
        // The recorded audio is left alone, so recorded still returns it after the stop, until the
        // next start_recording replaces it.
        end_recording(*core_, *proc);
        set_flag(*core_, *proc, proc->running_input, false, prop::kProcessRunningInput);
    }
}

PlayedAudio World::recorded(std::int32_t pid) const {
    std::lock_guard lock(core_->mutex);
    const ProcessState* proc = core_->process(pid);
    return proc == nullptr ? PlayedAudio{} : proc->recorded;
}

void World::set_responsible_lookup(bool present) {
    std::lock_guard lock(core_->mutex);
    // Affects later find_symbol calls; a function pointer handed out earlier goes on working, as
    // responsible_pid doesn't look at this setting.
    core_->responsible_lookup = present;
}

void World::set_accessibility(const AccessibilityFlags& flags) {
    std::lock_guard lock(core_->mutex);
    core_->accessibility = flags;
}

void World::set_os_version(const OsVersion& version) {
    std::lock_guard lock(core_->mutex);
    core_->os = version;
}

void World::set_microphone_authorization(std::uint32_t status) {
    std::lock_guard lock(core_->mutex);
    core_->mic_auth = status;
}

void World::set_microphone_answer(std::optional<bool> grant) {
    std::lock_guard lock(core_->mutex);
    // An empty value stands for a user who doesn't answer. The setting matters only while the
    // status is undetermined.
    core_->mic_answer = grant;
}

int World::microphone_requests() const {
    std::lock_guard lock(core_->mutex);
    return core_->mic_requests;
}

void World::set_privacy_library(bool present, bool preflight_symbol, bool request_symbol) {
    std::lock_guard lock(core_->mutex);
    // The symbol flags have an effect only while the library is present, so a missing symbol can
    // be simulated apart from a missing library.
    core_->privacy_library = present;
    core_->privacy_preflight_symbol = preflight_symbol;
    core_->privacy_request_symbol = request_symbol;
}

void World::set_system_audio_preflight(std::int32_t answer) {
    std::lock_guard lock(core_->mutex);
    // Holds until the next call here or until an answered privacy_request overwrites it.
    core_->system_audio_preflight = answer;
}

void World::set_system_audio_answer(std::optional<std::int32_t> answer) {
    std::lock_guard lock(core_->mutex);
    // Takes effect at the next request; the preflight answer doesn't change until then.
    core_->system_audio_answer = answer;
}

int World::system_audio_requests() const {
    std::lock_guard lock(core_->mutex);
    return core_->system_audio_requests;
}

}  // namespace simplat
