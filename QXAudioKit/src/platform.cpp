/*
 * Keeps the process-wide link to one simplat::World and looks up system functions through it on
 * first use. A PlatformBinding installs the shared state and its destruction removes it; the
 * accessors copy the shared pointer under the mutex and then work without the lock. Lookup results
 * live in the binding, so a new binding starts with fresh ones.
 */
#include "qxak/platform.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "qxak/error.hpp"

namespace qxak {

namespace {

struct Binding {
    // Not owned: the World must outlive the binding and every pointer or reference handed out from
    // it.
    simplat::World* world = nullptr;
    std::uint64_t serial = 0;
    std::once_flag privacy_once;
    PrivacyService privacy;
    std::once_flag responsible_once;
    simplat::ResponsiblePidFn responsible = nullptr;
};

std::mutex g_mutex;
std::shared_ptr<Binding> g_binding;  // guarded by g_mutex
// Not reset on unbinding, so bind, unbind, bind gives serials 1, 0, 2 and a rebind is detectable.
std::uint64_t g_bindings = 0;        // guarded by g_mutex

std::shared_ptr<Binding> current() {
    std::lock_guard lock(g_mutex);
    return g_binding;
}

}  // namespace

PlatformBinding::PlatformBinding(simplat::World& world) {
    std::lock_guard lock(g_mutex);
    if (g_binding) {
        // Throwing here means the destructor will not run for this object, so the earlier binding
        // stays in place.
        throw std::logic_error("an audio platform is already bound");
    }
    g_binding = std::make_shared<Binding>();
    g_binding->world = &world;
    g_binding->serial = ++g_bindings;
}

PlatformBinding::~PlatformBinding() {
    std::lock_guard lock(g_mutex);
    g_binding.reset();
}

simplat::World* platform_if_bound() {
    const auto binding = current();
    return binding ? binding->world : nullptr;
}

std::uint64_t binding_serial() {
    const auto binding = current();
    return binding ? binding->serial : 0;
}

simplat::World& platform() {
    simplat::World* world = platform_if_bound();
    if (world == nullptr) {
        throw QXAKError(QXAK_E_OTHER, "no audio platform is bound");
    }
    return *world;
}

PrivacyService privacy_service() {
    const auto binding = current();
    if (!binding) {
        return {};
    }
    // A failed lookup also counts as done: later calls return the same empty service without
    // searching again.
    std::call_once(binding->privacy_once, [&] {
        simplat::World& world = *binding->world;
        const simplat::World::Library library = world.open_library(simplat::kPrivacyLibraryPath);
        if (library == nullptr) {
            return;
        }
        auto* preflight = world.find_symbol(library, simplat::kPrivacyPreflightSymbol);
        auto* request = world.find_symbol(library, simplat::kPrivacyRequestSymbol);
        // Both pointers are set or neither is, so callers never see half a service.
        if (preflight != nullptr && request != nullptr) {
            binding->privacy.preflight = reinterpret_cast<simplat::PrivacyPreflightFn>(preflight);
            binding->privacy.request = reinterpret_cast<simplat::PrivacyRequestFn>(request);
        }
    });
    return binding->privacy;
}

simplat::ResponsiblePidFn responsible_pid_function() {
    const auto binding = current();
    if (!binding) {
        return nullptr;
    }
    // A null result is kept too, for as long as this binding lasts.
    std::call_once(binding->responsible_once, [&] {
        binding->responsible = reinterpret_cast<simplat::ResponsiblePidFn>(
            binding->world->find_symbol(simplat::World::kDefaultScope, simplat::kResponsiblePidSymbol));
    });
    return binding->responsible;
}

}  // namespace qxak
