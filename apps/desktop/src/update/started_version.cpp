#include "qx/desktop/update/started_version.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qx/desktop/update/tree_swap.hpp"
#include "qx/file_stream.hpp"
#include "qx/log.hpp"

namespace qx::desktop {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "qx_desktop_lib::updater";

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}
}  // namespace

fs::path started_mark_of(const fs::path& tree) {
    const fs::path clean = tree.lexically_normal();
    return clean.parent_path() / ("." + clean.filename().string() + ".started");
}

fs::path unproven_mark_of(const fs::path& tree) {
    const fs::path clean = tree.lexically_normal();
    return clean.parent_path() / ("." + clean.filename().string() + ".unproven");
}

namespace {
// The first two lines of the unproven mark: the version, and where the replaced tree is.
std::pair<std::string, std::string> unproven_lines(const fs::path& tree) {
    qx::InputFile in(unproven_mark_of(tree));
    std::string version, kept;
    std::getline(in, version);
    std::getline(in, kept);
    return {version, kept};
}
}  // namespace

std::string unproven_version_of(const fs::path& tree) { return unproven_lines(tree).first; }

fs::path replaced_tree_of(const fs::path& tree) {
    const fs::path kept(unproven_lines(tree).second);
    // Only a folder beside the tree, named after it.
    const fs::path clean = tree.lexically_normal();
    if (!kept.empty() && kept.parent_path() == clean.parent_path() &&
        kept.filename().string().starts_with("." + clean.filename().string() + ".")) {
        return kept;
    }
    return previous_tree_of(tree);
}

StartWatch start_watch_of(const fs::path& tree, const fs::path& pending, const std::string& version) {
    return StartWatch{.pending = pending,
                      .restore = tree,
                      .started = started_mark_of(tree),
                      .started_variable = kStartedVariable,
                      .window = kStartWindow,
                      .reason_variable = kRolledBackVariable,
                      .outside_variable = kRolledBackOutsideVariable,
                      .restart_env = {std::string(kRolledBackVersionVariable) + "=" + version},
                      .request = unproven_mark_of(tree)};
}

bool hand_start_to_waiter(const InstalledLayout& layout, const ThisStart& start, const std::string& version,
                          const std::vector<std::string>& args) {
    if (start.started_mark || start.rolled_back_reason) return false;  // watched, or put back
    std::error_code ec;
    const fs::path previous = replaced_tree_of(layout.tree);
    if (!fs::exists(fs::symlink_status(unproven_mark_of(layout.tree), ec)) || !fs::is_directory(previous, ec)) {
        return false;
    }
    std::vector<std::string> command_line{layout.executable().string()};
    command_line.insert(command_line.end(), args.begin(), args.end());
    if (auto waiting = spawn_when_gone(::getpid(), command_line, start_watch_of(layout.tree, previous, version));
        !waiting) {
        log::warn(kTarget, "first start not watched", {{"error", log::Display{waiting.error()}}});
        return false;
    }
    return true;
}

ThisStart ThisStart::from_environment() {
    ThisStart s;
    if (auto mark = env_text(kStartedVariable)) s.started_mark = fs::path(*mark);
    s.rolled_back_reason = env_text(kRolledBackVariable);
    if (s.rolled_back_reason) {
        s.rolled_back_version = env_text(kRolledBackVersionVariable);
        s.rolled_back_from_outside = env_text(kRolledBackOutsideVariable) == "1";
    }
    return s;
}

void note_start_up_completed(const ThisStart& start) {
    if (!start.started_mark) return;
    const int fd = ::open(start.started_mark->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log::warn(kTarget, "start-up not noted for the relaunch", {{"error", log::Display{std::strerror(errno)}}});
        return;
    }
    ::close(fd);
}

std::chrono::seconds settle_started_version(const InstalledLayout& layout, const ThisStart& start,
                                            SkippedVersions* skipped) {
    note_start_up_completed(start);
    if (!start.rolled_back_reason) {
        // What an interrupted install left goes now, unless a relaunch's waiter watches
        // this start: the tree it may put back can be among them.
        // The tree an unproven version replaced stays, wherever it is kept.
        std::error_code ec;
        const bool unproven = fs::exists(fs::symlink_status(unproven_mark_of(layout.tree), ec));
        if (!start.started_mark) remove_install_leftovers(layout.tree, unproven ? replaced_tree_of(layout.tree) : fs::path());
        return kStartWindow;
    }
    log::warn(kTarget, "update rolled back",
              {{"reason", log::Display{*start.rolled_back_reason}},
               {"version", start.rolled_back_version.value_or(std::string())}});
    if (skipped && start.rolled_back_version) {
        if (auto kept = skipped->note_failure({*start.rolled_back_version, *start.rolled_back_reason, true},
                                              start.rolled_back_from_outside);
            !kept) {
            log::warn(kTarget, "skipped version not recorded", {{"error", log::Display{kept.error()}}});
        }
    }
    retire_replaced_tree(layout);
    return std::chrono::seconds(0);
}

void retire_replaced_tree(const InstalledLayout& layout) {
    auto retired = retire_previous_tree(layout.tree);
    if (!retired) {
        log::warn(kTarget, "previous version not removed", {{"error", log::Display{retired.error()}}});
    } else if (*retired) {
        log::info(kTarget, "previous version removed");
    }
    std::error_code ec;
    fs::remove(unproven_mark_of(layout.tree), ec);
    remove_install_leftovers(layout.tree);
}

void settle_proven_version(const InstalledLayout& layout, std::string_view version, SkippedVersions* skipped) {
    retire_replaced_tree(layout);
    if (!skipped) return;
    if (auto forgotten = skipped->forget_tries(version); !forgotten) {
        log::warn(kTarget, "failed tries not forgotten", {{"error", log::Display{forgotten.error()}}});
    }
}

}  // namespace qx::desktop
