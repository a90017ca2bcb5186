#pragma once

// One running instance per user session, over D-Bus (GApplication): the first launch
// owns the name "io.orvandelle.desktop"; a later launch hands its argument list to it
// and ends. Without a session bus a launch cannot find the running instance and claims
// to be the first; the data folder's lock (instance_lock.hpp) then ends a second launch
// on the same folder.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx::desktop {

class SingleInstance {
public:
    // Receives a later launch's arguments (program name excluded) on the main thread.
    using Handler = std::function<void(std::vector<std::string> args)>;

    // Claims the name. When another instance already owns it, hands it `argc/argv` and
    // sets `forwarded` with the exit status the caller should end with.
    static std::unique_ptr<SingleInstance> claim(int argc, char** argv, std::optional<int>& forwarded);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    void on_second_launch(Handler handler);

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Runs `handler` (none: nothing) with a later launch's arguments; anything it throws is
// logged as the error "a later launch could not be handled" and goes no further.
void run_later_launch_handler(const SingleInstance::Handler& handler, std::vector<std::string> args) noexcept;

}  // namespace qx::desktop
