#include "qx/desktop/shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "qx/private_folder.hpp"

namespace qx::desktop {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The process id the holder wrote, when the file holds one.
std::optional<pid_t> read_holder(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    pid_t pid = 0;
    const char* end = buffer + n;
    auto [at, ec] = std::from_chars(buffer, end, pid);
    if (ec != std::errc() || pid <= 0 || (at != end && *at != '\n')) return std::nullopt;
    return pid;
}

}  // namespace

std::expected<InstanceLock, InstanceLockRefusal> InstanceLock::take(const std::filesystem::path& folder) {
    if (const auto ec = create_private_directories(folder)) {
        return std::unexpected(InstanceLockRefusal{.error = ec.message()});
    }
    const auto path = folder / kInstanceLockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(InstanceLockRefusal{.error = errno_text(errno)});
    // flock: the lock belongs to the open file, so it ends with the process (also a
    // killed one) and is not shared with a lock another open of the file takes.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        InstanceLockRefusal refusal{.held = err == EWOULDBLOCK, .error = errno_text(err)};
        if (refusal.held) refusal.holder = read_holder(fd);
        ::close(fd);
        return std::unexpected(std::move(refusal));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qx::desktop
