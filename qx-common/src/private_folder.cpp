#include "qx/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qx {

namespace {

// Makes `folder` and the missing folders above it, each with mode 0700; those that exist
// are left as they are.
std::error_code make_missing(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    // The folder above first, then this one; each made with mode 0700 (the umask can only
    // take bits away).
    if (const auto parent = folder.parent_path(); !parent.empty() && parent != folder) {
        if (auto above = make_missing(parent)) return above;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    const int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(folder, ec)) return {};  // made meanwhile
    return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
}

}  // namespace

std::error_code create_private_directories(const std::filesystem::path& folder) {
    if (auto ec = make_missing(folder)) return ec;
    // The caller's own folder, which an earlier version may have made readable by everyone.
    (void)::chmod(folder.c_str(), 0700);
    return {};
}

}  // namespace qx
