#pragma once

// One application at a time on a data folder: an exclusive lock on the file
// "instance.lock" in it, held for the life of the process (taken before the store opens,
// let go when the process ends, whatever way it ends). A second application on the same
// folder would close the first one's live meeting as left over by an earlier run and
// write the same settings; where the running instance cannot be reached to take over a
// launch (no session bus), the launch ends instead.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::desktop {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

// Why the lock was not taken: `held` when another process holds it (`holder` its process
// id as it wrote it, when readable), otherwise the system's error in `error`.
struct InstanceLockRefusal {
    bool held = false;
    std::optional<pid_t> holder;
    std::string error;
};

class InstanceLock {
public:
    // Creates the folder when needed, then takes the lock without waiting and writes this
    // process's id into the file.
    [[nodiscard]] static std::expected<InstanceLock, InstanceLockRefusal> take(const std::filesystem::path& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;  // open for the process's life; closed on exec (a relaunch takes its own)
};

}  // namespace qx::desktop
