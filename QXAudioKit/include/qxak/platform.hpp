#pragma once

// The one way the kit reaches the platform it runs on. Here that is the simulated
// platform (simplat::World); on a Mac only this layer would change.
//
// The application (or a test) binds a world for as long as the kit may use it:
//
//     simplat::World world;
//     qxak::PlatformBinding bind(world);   // the kit now runs on `world`
//     qxak_meeting_apps_list(&apps, &count);
//
// The platform's optional services that are looked up by symbol (the responsible-process
// function, the privacy service) are looked up once per binding, on first use, and kept
// for as long as the binding lasts; a process that binds once (the application) therefore
// looks them up once.

#include <cstdint>

#include "simplat/process.hpp"
#include "simplat/privacy.hpp"
#include "simplat/world.hpp"

namespace qxak {

// Makes `world` the kit's platform until destroyed; one binding at a time.
class PlatformBinding {
public:
    explicit PlatformBinding(simplat::World& world);
    ~PlatformBinding();
    PlatformBinding(const PlatformBinding&) = delete;
    PlatformBinding& operator=(const PlatformBinding&) = delete;
};

// The bound platform; throws QXAKError -10 "no audio platform is bound" without one.
[[nodiscard]] simplat::World& platform();
// The bound platform, or null.
[[nodiscard]] simplat::World* platform_if_bound();
// Tells bindings apart (a world may reuse the address of an earlier one): each binding
// gets a new number; 0 without a binding.
[[nodiscard]] std::uint64_t binding_serial();

// The privacy service's two functions; both null unless the library opened and both
// symbols were found.
struct PrivacyService {
    simplat::PrivacyPreflightFn preflight = nullptr;
    simplat::PrivacyRequestFn request = nullptr;
    [[nodiscard]] bool available() const { return preflight != nullptr && request != nullptr; }
};

// Looked up once per binding; empty without a platform.
[[nodiscard]] PrivacyService privacy_service();
// The responsible-process function, looked up once per binding in the default scope;
// null when the platform lacks it.
[[nodiscard]] simplat::ResponsiblePidFn responsible_pid_function();

}  // namespace qxak
