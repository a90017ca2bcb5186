/*
 * Writes small texts so that they are on disk before success is reported. write_flushed syncs the
 * file's contents only; a caller that also needs the new or renamed entry to survive a crash calls
 * flush_folder on its folder afterwards.
 */
#include "qx/desktop/update/flushed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx::desktop {

bool flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    // close may overwrite errno, so the value from fsync is put back for the caller.
    errno = err;
    return ok;
}

std::expected<void, std::string> write_flushed(const std::filesystem::path& file, std::string_view text, mode_t mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected("cannot write " + file.string() + ": " + std::strerror(errno));
    std::size_t off = 0;
    int err = 0;
    while (off < text.size()) {
        const auto n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk instead of
            // looping forever.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // again here.
    if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return std::unexpected("cannot write " + file.string() + ": " + std::strerror(err));
    return {};
}

}  // namespace qx::desktop
