#include "qxak/permissions.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "qxak/audio_buffers.hpp"
#include "qxak/platform.hpp"
#include "simplat/host_clock.hpp"
#include "simplat/sim_string.hpp"

namespace qxak {

namespace {

// The time slice a waiting request sleeps before it looks at the clock again.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Signalled once by a request's completion.
struct Answer {
    std::mutex mutex;
    std::condition_variable signalled;
    bool done = false;  // guarded by mutex

    void signal() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        signalled.notify_all();
    }

    [[nodiscard]] bool answered() {
        std::lock_guard lock(mutex);
        return done;
    }

    // Waits for the signal, until the host clock passes `deadline_ns` when one is given. On
    // the main thread the wait turns the main run loop in slices instead of blocking, so
    // that main-thread work queued meanwhile still runs.
    void wait(simplat::World& world, std::optional<std::uint64_t> deadline_ns) {
        const HostClock clock = HostClock::read();
        const auto past_deadline = [&] { return deadline_ns && clock.to_ns(mach_absolute_time()) >= *deadline_ns; };
        if (simplat::World::is_main_thread()) {
            const std::shared_ptr<simplat::RunLoop> loop = world.main_run_loop();
            while (!answered() && !past_deadline()) {
                loop->run_for(kWaitSlice);
            }
            return;
        }
        std::unique_lock lock(mutex);
        while (!done) {
            if (past_deadline()) {
                return;
            }
            signalled.wait_for(lock, kWaitSlice);
        }
    }
};

// Requests waiting for their completion, by the id their completion carries as its
// context. A completion that arrives after its request gave up finds nothing and does
// nothing, so no request state outlives its request.
class PendingAnswers {
public:
    static PendingAnswers& instance() {
        static auto* pending = new PendingAnswers();  // completions may arrive at any time; never destroyed
        return *pending;
    }

    void* add(std::shared_ptr<Answer> answer) {
        std::lock_guard lock(mutex_);
        const std::uintptr_t id = next_++;
        answers_.emplace(id, std::move(answer));
        return reinterpret_cast<void*>(id);
    }
    std::shared_ptr<Answer> take(void* context) {
        std::lock_guard lock(mutex_);
        const auto it = answers_.find(reinterpret_cast<std::uintptr_t>(context));
        if (it == answers_.end()) {
            return nullptr;
        }
        auto answer = std::move(it->second);
        answers_.erase(it);
        return answer;
    }

private:
    std::mutex mutex_;
    std::uintptr_t next_ = 1;                                              // guarded by mutex_
    std::unordered_map<std::uintptr_t, std::shared_ptr<Answer>> answers_;  // guarded by mutex_
};

void complete(bool /*granted*/, void* context) {
    if (auto answer = PendingAnswers::instance().take(context)) {
        answer->signal();
    }
}

// Registers a request, hands its context to `ask`, waits and unregisters it.
template <class Ask>
void ask_and_wait(simplat::World& world, Ask ask, std::optional<std::uint64_t> deadline_ns) {
    auto answer = std::make_shared<Answer>();
    void* context = PendingAnswers::instance().add(answer);
    ask(context);
    answer->wait(world, deadline_ns);
    (void)PendingAnswers::instance().take(context);
}

std::int32_t preflight(const PrivacyService& service) {
    simplat::StringRef name = simplat::make_string(simplat::kSystemAudioService);
    const std::int32_t answer = service.preflight(name, nullptr);
    simplat::release(name);
    return answer;
}

}  // namespace

std::int32_t map_microphone_authorization(std::uint32_t authorization) {
    switch (authorization) {
        case simplat::mic_auth::kNotDetermined: return QXAK_PERMISSION_NOT_DETERMINED;
        case simplat::mic_auth::kRestricted:
        case simplat::mic_auth::kDenied: return QXAK_PERMISSION_DENIED;
        case simplat::mic_auth::kAuthorized: return QXAK_PERMISSION_GRANTED;
        default: return QXAK_PERMISSION_UNKNOWN;
    }
}

std::int32_t map_system_audio_preflight(std::int32_t answer) {
    switch (answer) {
        case 0: return QXAK_PERMISSION_GRANTED;
        case 1: return QXAK_PERMISSION_DENIED;
        default: return QXAK_PERMISSION_NOT_DETERMINED;
    }
}

std::int32_t microphone_permission() {
    simplat::World* world = platform_if_bound();
    return world == nullptr ? QXAK_PERMISSION_UNKNOWN : map_microphone_authorization(world->microphone_authorization());
}

std::int32_t request_microphone_access() {
    simplat::World* world = platform_if_bound();
    if (world == nullptr) {
        return QXAK_PERMISSION_UNKNOWN;
    }
    const std::uint32_t current = world->microphone_authorization();
    if (current != simplat::mic_auth::kNotDetermined) {
        return map_microphone_authorization(current);
    }
    ask_and_wait(*world, [&](void* context) { world->request_microphone_access(&complete, context); }, std::nullopt);
    return map_microphone_authorization(world->microphone_authorization());
}

std::int32_t system_audio_permission() {
    const PrivacyService service = privacy_service();
    return service.available() ? map_system_audio_preflight(preflight(service)) : QXAK_PERMISSION_UNKNOWN;
}

std::int32_t request_system_audio_access(std::chrono::nanoseconds timeout) {
    const PrivacyService service = privacy_service();
    simplat::World* world = platform_if_bound();
    if (!service.available() || world == nullptr) {
        return QXAK_PERMISSION_UNKNOWN;
    }
    const std::int32_t before = preflight(service);
    if (before == 0 || before == 1) {
        return before;
    }
    const HostClock clock = HostClock::read();
    const std::uint64_t deadline = clock.to_ns(mach_absolute_time()) + static_cast<std::uint64_t>(timeout.count());
    ask_and_wait(
        *world,
        [&](void* context) {
            simplat::StringRef name = simplat::make_string(simplat::kSystemAudioService);
            service.request(name, nullptr, &complete, context);
            simplat::release(name);
        },
        deadline);
    return map_system_audio_preflight(preflight(service));
}

qxak_accessibility accessibility_prefs() {
    const simplat::AccessibilityFlags flags = platform().accessibility();
    qxak_accessibility record{};
    record.reduce_transparency = flags.reduce_transparency ? 1 : 0;
    record.increase_contrast = flags.increase_contrast ? 1 : 0;
    record.reduce_motion = flags.reduce_motion ? 1 : 0;
    return record;
}

}  // namespace qxak
