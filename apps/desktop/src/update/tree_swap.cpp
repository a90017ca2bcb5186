#include "qx/desktop/update/tree_swap.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string_view>
#include <stdlib.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "qx/desktop/update/flushed_file.hpp"
#include "qx/desktop/update/installed_layout.hpp"
#include "qx/file_stream.hpp"
#include "qx/log.hpp"

namespace qx::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;

std::expected<std::uint64_t, std::string> octal_field(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (v > (UINT64_MAX >> 3)) return std::unexpected("archive: number out of range");
        v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
        any = true;
    }
    for (; i < n; ++i) {
        if (p[i] != ' ' && p[i] != '\0') return std::unexpected("archive: malformed number");
    }
    if (!any) return std::unexpected("archive: malformed number");
    return v;
}

std::string c_field(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// A name of the archive as a relative path inside the tree (empty for the tree's own
// root, "./"); nullopt when it may not be used.
std::optional<fs::path> safe_relative(const std::string& name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    for (const auto& part : fs::path(name)) {
        const auto s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") return std::nullopt;
        out /= part;
    }
    return out;
}

// The most links one target may pass through before it counts as a loop (the kernel's
// own limit).
constexpr int kMaxLinkHops = 40;

// Walks `target` from the folder `at` (a path inside the tree, as its names), the way
// the kernel would: "." stays, ".." goes up, and a name that is a link already in the
// tree continues from where that link points. False when the walk climbs above the
// tree's root, meets an absolute target or loops; names that do not exist (yet) are
// walked as plain names.
bool walk_stays_inside(const fs::path& dest, std::vector<fs::path>& at, const fs::path& target, int& hops) {
    if (target.empty() || target.is_absolute()) return false;
    for (const auto& part : target) {
        const auto s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        fs::path here = dest;
        for (const auto& name : at) here /= name;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(here, ec))) continue;
        if (++hops > kMaxLinkHops) return false;
        const auto next = fs::read_symlink(here, ec);
        if (ec) return false;
        at.pop_back();  // the link's own folder is where its target starts
        if (!walk_stays_inside(dest, at, next, hops)) return false;
    }
    return true;
}

// Whether the link at `rel` pointing to `target` leads to a place inside the tree
// `dest`, through the links that are in the tree now. A name counted as a folder may be
// a link to elsewhere in the tree ("up -> ." makes "up/.." the tree's parent), so the
// target is resolved against them rather than counted name by name.
bool link_stays_inside(const fs::path& dest, const fs::path& rel, const fs::path& target) {
    const fs::path folder = rel.parent_path();
    std::vector<fs::path> at(folder.begin(), folder.end());
    int hops = 0;
    return walk_stays_inside(dest, at, target, hops);
}

// Whether any folder on the way from `dest` to `rel` is a link (writing through it
// could leave the tree).
bool passes_through_link(const fs::path& dest, const fs::path& rel) {
    fs::path at = dest;
    std::error_code ec;
    for (const auto& part : rel.parent_path()) {
        at /= part;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

}  // namespace

std::expected<void, std::string> unpack_ustar(const fs::path& archive, const fs::path& dest) {
    qx::InputFile in(archive);
    if (!in) return std::unexpected("cannot open the package");
    std::array<char, kBlock> h{};
    std::vector<char> buf(1 << 16);
    // Every link made so far, checked once more when the tree is complete: a link made
    // later can change where an earlier one leads ("b -> c/.." before "c -> .").
    std::vector<std::pair<fs::path, fs::path>> links;
    const auto links_stay_inside = [&]() -> std::expected<void, std::string> {
        for (const auto& [rel, target] : links) {
            if (!link_stays_inside(dest, rel, target)) return std::unexpected("archive: refused link: " + rel.string());
        }
        return {};
    };
    for (;;) {
        in.read(h.data(), kBlock);
        if (in.gcount() == 0) return links_stay_inside();  // the end without the closing blocks
        if (static_cast<std::size_t>(in.gcount()) != kBlock) return std::unexpected("archive: truncated header");
        if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) return links_stay_inside();

        if (std::memcmp(h.data() + 257, "ustar", 5) != 0) return std::unexpected("archive: not a ustar archive");
        auto sum = octal_field(h.data() + 148, 8);
        if (!sum) return std::unexpected(sum.error());
        std::uint64_t computed = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            computed += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        }
        if (computed != *sum) return std::unexpected("archive: header checksum mismatch");

        std::string name = c_field(h.data(), 100);
        const std::string prefix = c_field(h.data() + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
        auto size = octal_field(h.data() + 124, 12);
        auto mode = octal_field(h.data() + 100, 8);
        if (!size || !mode) return std::unexpected("archive: malformed header");
        const char type = h[156];
        const auto perms = static_cast<fs::perms>(*mode & 0755);

        auto rel = safe_relative(name);
        if (!rel) return std::unexpected("archive: refused entry name: " + name);
        if (rel->empty()) {
            if (type == '5') continue;  // the tree's own root
            return std::unexpected("archive: refused entry name: " + name);
        }
        if (passes_through_link(dest, *rel)) return std::unexpected("archive: entry through a link: " + name);
        const fs::path target = dest / *rel;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected("cannot create " + target.parent_path().string() + ": " + ec.message());

        if (type == '5') {
            if (*size != 0) return std::unexpected("archive: folder with contents: " + name);
            fs::create_directory(target, ec);
            if (ec || !fs::is_directory(fs::symlink_status(target))) return std::unexpected("cannot create " + target.string());
            fs::permissions(target, perms | fs::perms::owner_all, ec);
        } else if (type == '2') {
            const std::string link = c_field(h.data() + 157, 100);
            if (*size != 0 || !link_stays_inside(dest, *rel, link)) return std::unexpected("archive: refused link: " + name);
            fs::create_symlink(link, target, ec);
            if (ec) return std::unexpected("cannot create " + target.string() + ": " + ec.message());
            links.emplace_back(*rel, link);
        } else if (type == '0' || type == '\0') {
            // O_EXCL: an entry never replaces what an earlier one made (a link included).
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) return std::unexpected("cannot create " + target.string() + ": " + std::strerror(errno));
            std::uint64_t left = *size;
            bool ok = true;
            while (left > 0 && ok) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                in.read(buf.data(), static_cast<std::streamsize>(n));
                if (static_cast<std::size_t>(in.gcount()) != n) {
                    ok = false;
                    break;
                }
                std::size_t off = 0;
                while (off < n) {
                    const auto w = ::write(fd, buf.data() + off, n - off);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        ok = false;
                        break;
                    }
                    off += static_cast<std::size_t>(w);
                }
                left -= n;
            }
            ::fchmod(fd, static_cast<mode_t>(perms));
            // On disk before the tree that holds it is swapped in.
            if (ok && ::fsync(fd) != 0) ok = false;
            ::close(fd);
            if (!ok) return std::unexpected("archive: truncated or unwritable file: " + name);
            const auto pad = (kBlock - (*size % kBlock)) % kBlock;
            in.ignore(static_cast<std::streamsize>(pad));
            if (static_cast<std::size_t>(in.gcount()) != pad) return std::unexpected("archive: truncated file: " + name);
        } else {
            return std::unexpected(std::string("archive: unsupported entry kind '") + type + "': " + name);
        }
    }
}

namespace {

std::string errno_text() { return std::strerror(errno); }

// Every folder of the tree, itself included (its files were flushed as they were written).
std::expected<void, std::string> sync_folders(const fs::path& tree) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec) && !flush_folder(it->path())) {
            return std::unexpected("cannot flush " + it->path().string() + ": " + errno_text());
        }
    }
    if (ec) return std::unexpected("cannot flush " + tree.string() + ": " + ec.message());
    if (!flush_folder(tree)) return std::unexpected("cannot flush " + tree.string() + ": " + errno_text());
    return {};
}

std::string hidden_name(const fs::path& tree, std::string_view what) {
    return "." + tree.filename().string() + std::string(what);
}

// A new, empty folder <parent>/.<tree><what>XXXXXX.
std::expected<fs::path, std::string> make_beside(const fs::path& tree, std::string_view what) {
    std::string tmpl = (tree.parent_path() / (hidden_name(tree, what) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(errno_text());
    return fs::path(tmpl);
}

constexpr std::string_view kStaging = ".new-";
constexpr std::string_view kRetired = ".old-";

// Staging folders of interrupted installs and previous trees whose removal was cut short.
void remove_leftovers(const fs::path& tree, const fs::path& keep = {}) {
    const std::string staging = hidden_name(tree, kStaging);
    const std::string retired = hidden_name(tree, kRetired);
    std::error_code ec;
    std::vector<fs::path> gone;
    for (const auto& e : fs::directory_iterator(tree.parent_path(), ec)) {
        const auto name = e.path().filename().string();
        if (!keep.empty() && e.path() == keep.lexically_normal()) continue;
        if (name.starts_with(staging) || name.starts_with(retired)) gone.push_back(e.path());
    }
    for (const auto& p : gone) fs::remove_all(p, ec);
}

// Moves `folder` out of its name at once, then removes it.
std::expected<void, std::string> retire(const fs::path& tree, const fs::path& folder) {
    auto aside = make_beside(tree, kRetired);
    if (!aside) return std::unexpected("cannot retire " + folder.string() + ": " + aside.error());
    // A folder renamed over an empty one replaces it.
    if (::rename(folder.c_str(), aside->c_str()) != 0) {
        const std::string why = errno_text();
        std::error_code ec;
        fs::remove(*aside, ec);
        return std::unexpected("cannot retire " + folder.string() + ": " + why);
    }
    flush_folder(tree.parent_path());
    std::error_code ec;
    fs::remove_all(*aside, ec);
    if (ec) return std::unexpected("cannot remove " + aside->string() + ": " + ec.message());
    return {};
}

}  // namespace

fs::path previous_tree_of(const fs::path& tree) {
    const fs::path clean = tree.lexically_normal();
    return clean.parent_path() / hidden_name(clean, ".previous");
}

std::expected<void, std::string> check_executable_for_this_machine(const fs::path& exe) {
    const std::string name = exe.filename().string();
    struct stat st {};
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("the package holds no " + name);
    if ((st.st_mode & S_IXUSR) == 0) return std::unexpected("the package's " + name + " is not executable");
    const auto header = [](const char* path) -> std::optional<Elf64_Ehdr> {
        // The identification and e_type / e_machine sit at the same offsets in both
        // classes, within the first 20 bytes.
        Elf64_Ehdr h{};
        qx::InputFile in(path);
        in.read(reinterpret_cast<char*>(&h), EI_NIDENT + 4);
        if (in.gcount() != EI_NIDENT + 4 || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
        return h;
    };
    const auto mine = header("/proc/self/exe");
    if (!mine) return std::unexpected(std::string("cannot read this program's own executable"));
    const auto theirs = header(exe.c_str());
    if (!theirs) return std::unexpected("the package's " + name + " is not an ELF executable");
    const auto other_machine = [&](const std::string& what) {
        return std::unexpected("the package's " + name + " is built for another machine (" + what + ")");
    };
    if (theirs->e_ident[EI_CLASS] != mine->e_ident[EI_CLASS] || theirs->e_ident[EI_DATA] != mine->e_ident[EI_DATA]) {
        return other_machine("another ELF class or byte order");
    }
    if (theirs->e_type != ET_EXEC && theirs->e_type != ET_DYN) {
        return std::unexpected("the package's " + name + " is not an ELF executable");
    }
    if (theirs->e_machine != mine->e_machine) {
        return other_machine("ELF machine " + std::to_string(theirs->e_machine) + ", this one is " +
                             std::to_string(mine->e_machine));
    }
    return {};
}

std::expected<void, std::string> check_replaceable(const fs::path& tree) {
    const fs::path clean = tree.lexically_normal();
    // What an install does first, under the same conditions.
    auto probe = make_beside(clean, kStaging);
    if (!probe) return std::unexpected("cannot write beside " + clean.string() + ": " + probe.error());
    std::error_code ec;
    fs::remove(*probe, ec);
    return {};
}

std::expected<fs::path, TreeInstallError> install_tree_from(const fs::path& archive, const fs::path& tree,
                                                           const StagedTreeCheck& can_start,
                                                           const BeforeExchange& before_exchange) {
    const auto failed = [](std::string m) { return std::unexpected(TreeInstallError{false, std::move(m)}); };
    const auto invalid = [](std::string m) { return std::unexpected(TreeInstallError{true, std::move(m)}); };
    const fs::path clean = tree.lexically_normal();
    const InstalledLayout installed{clean};
    if (auto marked = installed.check_mark(); !marked) return failed(marked.error());
    const fs::path parent = clean.parent_path();
    remove_leftovers(clean);
    // The new tree beside the old one, on the same file system, so that the exchange is
    // one rename.
    auto made = make_beside(clean, kStaging);
    if (!made) return failed("cannot create a staging folder: " + made.error());
    const fs::path staging = *made;
    std::error_code ec;
    const auto drop_staging = [&] { fs::remove_all(staging, ec); };

    if (auto done = unpack_ustar(archive, staging); !done) {
        drop_staging();
        return failed(done.error());
    }
    ::chmod(staging.c_str(), 0755);
    const InstalledLayout fresh{staging};
    if (auto runs = check_executable_for_this_machine(fresh.executable()); !runs) {
        drop_staging();
        return invalid(runs.error());
    }
    // The next update needs the mark as much as this one did.
    if (auto marked = fresh.check_mark(); !marked) {
        drop_staging();
        return invalid("the package holds no manifest of its files");
    }
    // The staged tree proves that it can start before anything is exchanged.
    if (can_start) {
        if (auto starts = can_start(staging); !starts) {
            drop_staging();
            return std::unexpected(TreeInstallError{true, std::move(starts.error().message), starts.error().may_pass_again});
        }
    }
    if (auto synced = sync_folders(staging); !synced) {
        drop_staging();
        return failed(synced.error());
    }
    // A previous tree still there is older than the running one: it goes first.
    const fs::path previous = previous_tree_of(clean);
    if (fs::exists(fs::symlink_status(previous, ec))) {
        if (auto gone = retire(clean, previous); !gone) {
            drop_staging();
            return failed(gone.error());
        }
    }
    if (before_exchange) {
        if (auto ready = before_exchange(staging); !ready) {
            drop_staging();
            return failed(ready.error());
        }
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, clean.c_str(), RENAME_EXCHANGE) != 0) {
        const std::string why = errno_text();
        drop_staging();
        return failed("cannot exchange the installed tree: " + why);
    }
    // `staging` now holds the previous tree: it stays until the new version has started.
    const fs::path kept = keep_replaced_tree(staging, previous);
    flush_folder(parent);
    return kept;
}

fs::path keep_replaced_tree(const fs::path& replaced, const fs::path& previous) {
    if (::rename(replaced.c_str(), previous.c_str()) == 0) return previous;
    // Where it cannot take its own name it stays where it is, still able to come back.
    const std::string why = errno_text();
    log::warn("qx_desktop_lib::updater", "previous version kept in the staging folder",
              {{"folder", log::Display{replaced.string()}}, {"error", log::Display{why}}});
    return replaced;
}

void remove_install_leftovers(const fs::path& tree, const fs::path& keep) {
    remove_leftovers(tree.lexically_normal(), keep);
}

std::expected<bool, std::string> retire_previous_tree(const fs::path& tree) {
    const fs::path clean = tree.lexically_normal();
    const fs::path previous = previous_tree_of(clean);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(previous, ec))) return false;
    if (auto gone = retire(clean, previous); !gone) return std::unexpected(gone.error());
    return true;
}

}  // namespace qx::desktop
