#include "qx/desktop/update/started_version.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "qx/desktop/update/flushed_file.hpp"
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

fs::path progress_mark_of(const fs::path& tree) {
    const fs::path clean = tree.lexically_normal();
    return clean.parent_path() / ("." + clean.filename().string() + ".starting");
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

void remove_synced(const fs::path& file) {
    std::error_code ec;
    if (fs::remove(file, ec)) flush_folder(file.parent_path());
}

// Whether `folder` holds a program to start.
bool has_program(const InstalledLayout& layout) {
    std::error_code ec;
    return fs::is_regular_file(layout.executable(), ec) && ::access(layout.executable().c_str(), X_OK) == 0;
}
}  // namespace

std::string unproven_version_of(const fs::path& tree) { return unproven_lines(tree).first; }

std::expected<void, std::string> write_unproven_mark(const fs::path& tree, const std::string& version,
                                                     const fs::path& kept) {
    const fs::path mark = unproven_mark_of(tree);
    const fs::path part = mark.string() + ".part";
    if (auto written = write_flushed(part, version + "\n" + kept.string() + "\n"); !written) {
        std::error_code ec;
        fs::remove(part, ec);
        return written;
    }
    if (::rename(part.c_str(), mark.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::error_code ec;
        fs::remove(part, ec);
        return std::unexpected("cannot write " + mark.string() + ": " + why);
    }
    if (!flush_folder(mark.parent_path())) {
        return std::unexpected("cannot flush " + mark.parent_path().string() + ": " + std::strerror(errno));
    }
    return {};
}

fs::path replaced_tree_of(const fs::path& tree) {
    const fs::path kept(unproven_lines(tree).second);
    // Only a folder beside the tree, named after it.
    const fs::path clean = tree.lexically_normal();
    std::error_code ec;
    if (!kept.empty() && kept.parent_path() == clean.parent_path() &&
        kept.filename().string().starts_with("." + clean.filename().string() + ".") &&
        fs::is_directory(fs::symlink_status(kept, ec))) {
        return kept;
    }
    return previous_tree_of(tree);
}

namespace {
// Whether the unproven mark names another version than the tree's own: an install cut
// short before its exchange, a tree installed since by other means, or an install that
// is between writing the mark and its exchange right now.
bool unproven_mark_is_stale(const InstalledLayout& layout) {
    const std::string marked = unproven_version_of(layout.tree);
    if (marked.empty()) return false;
    const std::string own = layout.version();
    if (!own.empty()) return marked != own;
    // A tree that does not say its version (one from before the trees did): the mark is
    // stale where the folder it names as the replaced tree's holds the marked version,
    // since that is the staged tree of an install whose exchange has not happened.
    return InstalledLayout{replaced_tree_of(layout.tree)}.version() == marked;
}
}  // namespace

std::optional<UnprovenStart> unproven_start_of(const InstalledLayout& layout) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(unproven_mark_of(layout.tree), ec))) return std::nullopt;
    // Left in place: it may be an install's that is about to make it true.
    if (unproven_mark_is_stale(layout)) return std::nullopt;
    const std::string marked = unproven_version_of(layout.tree);
    const std::string own = layout.version();
    fs::path kept = replaced_tree_of(layout.tree);
    if (!fs::is_directory(fs::symlink_status(kept, ec))) return std::nullopt;
    return UnprovenStart{marked.empty() ? own : marked, std::move(kept)};
}

std::expected<void, std::string> put_launcher_in_place(const InstalledLayout& layout, const fs::path& launcher) {
    const fs::path place = layout.launcher();
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(place, ec))) return {};
    const fs::path target = fs::read_symlink(place, ec);
    if (ec) return {};
    const fs::path resolved = fs::weakly_canonical(place.parent_path() / target, ec);
    const fs::path tree = fs::weakly_canonical(layout.tree, ec);
    if (ec) return {};
    const auto [t, r] = std::mismatch(tree.begin(), tree.end(), resolved.begin(), resolved.end());
    if (t != tree.end()) return {};  // a link to something else is not the application's
    if (!fs::is_regular_file(launcher, ec)) return {};
    qx::InputFile in(launcher);
    if (!in) return std::unexpected("cannot read " + launcher.string());
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const fs::path part = place.parent_path() / ("." + place.filename().string() + ".launcher");
    const auto failed = [&](const std::string& why) -> std::expected<void, std::string> {
        fs::remove(part, ec);
        return std::unexpected("cannot put the launcher in place of " + place.string() + ": " + why);
    };
    if (auto written = write_flushed(part, bytes, 0755); !written) return failed(written.error());
    if (::rename(part.c_str(), place.c_str()) != 0) return failed(std::strerror(errno));
    flush_folder(place.parent_path());
    log::info(kTarget, "launcher put in place of the link into the application's folder",
              {{"launcher", log::Display{place.string()}}});
    return {};
}

std::expected<fs::path, TreeInstallError> install_watched_tree(const fs::path& archive, const InstalledLayout& layout,
                                                               const std::string& version,
                                                               const StagedTreeCheck& can_start) {
    bool marked = false;
    const auto before_exchange = [&](const fs::path& staging) -> std::expected<void, std::string> {
        if (auto launcher = put_launcher_in_place(layout, InstalledLayout{staging}.carried_launcher()); !launcher) {
            return launcher;
        }
        // Right after the exchange the replaced tree is in the staging folder; should the
        // exchange not happen, the mark names another version than the tree's and is stale.
        if (auto written = write_unproven_mark(layout.tree, version, staging); !written) return written;
        marked = true;
        return {};
    };
    auto done = install_tree_from(archive, layout.tree, can_start, before_exchange);
    if (!done && marked) remove_synced(unproven_mark_of(layout.tree));
    return done;
}

StartWatch start_watch_of(const fs::path& tree, const fs::path& pending, const std::string& version) {
    return StartWatch{.pending = pending,
                      .restore = tree,
                      .started = started_mark_of(tree),
                      .started_variable = kStartedVariable,
                      .progress = progress_mark_of(tree),
                      .progress_variable = kProgressVariable,
                      .window = kStartWindow,
                      .start_up_limit = kStartUpLimit,
                      .start_up_ceiling = kStartUpCeiling,
                      .reason_variable = kRolledBackVariable,
                      .outside_variable = kRolledBackOutsideVariable,
                      .restart_env = {std::string(kRolledBackVersionVariable) + "=" + version},
                      .request = unproven_mark_of(tree)};
}

namespace {
// The command line of a launch with `args` made again from its beginning: the launcher
// where it is a program, else the tree's own.
std::vector<std::string> launch_command(const InstalledLayout& layout, const std::vector<std::string>& args) {
    std::error_code ec;
    const fs::path launcher = layout.launcher();
    const bool has_launcher = fs::is_regular_file(launcher, ec) && ::access(launcher.c_str(), X_OK) == 0;
    std::vector<std::string> command_line{(has_launcher ? launcher : layout.executable()).string()};
    command_line.insert(command_line.end(), args.begin(), args.end());
    return command_line;
}

// The modification time of `file`, in nanoseconds; 0 when there is none.
long long modified_ns(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}
}  // namespace

std::optional<int> hand_start_to_waiter(const InstalledLayout& layout, const ThisStart& start,
                                        const std::vector<std::string>& args, bool* went_on) {
    if (went_on) *went_on = false;
    if (start.started_mark || start.rolled_back_reason) return std::nullopt;  // watched, or put back
    std::vector<std::string> command_line{layout.executable().string()};
    command_line.insert(command_line.end(), args.begin(), args.end());
    // The watch decides a start-up within kStartUpLimit of its last sign of progress and
    // within kStartUpCeiling in all; this launch waits as long, and a margin.
    const auto began = std::chrono::steady_clock::now();
    const auto ceiling = began + kStartUpCeiling + kHandOverMargin;
    auto until = began + kStartUpLimit + kHandOverMargin;
    long long progress_seen = modified_ns(progress_mark_of(layout.tree));
    for (;;) {
        const auto unproven = unproven_start_of(layout);
        if (!unproven) return std::nullopt;
        auto waiting = spawn_when_gone(::getpid(), command_line, start_watch_of(layout.tree, unproven->kept, unproven->version));
        if (waiting) return 0;
        // Decided between the look at the mark and the lock: look again.
        if (waiting.error() == kStartNoLongerAsked) continue;
        if (waiting.error() != kStartWatchedAlready) {
            log::warn(kTarget, "first start not watched", {{"error", log::Display{waiting.error()}}});
            return std::nullopt;
        }
        // Another launch's start is watched: once its start-up has completed, this launch
        // goes to that instance, as any second launch does. A start whose program is gone
        // is the watch's to put back.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(started_mark_of(layout.tree), ec)) && has_program(layout)) {
            if (went_on) *went_on = true;
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (const long long noted = modified_ns(progress_mark_of(layout.tree)); noted != progress_seen) {
            progress_seen = noted;
            until = std::min(ceiling, now + kStartUpLimit + kHandOverMargin);
        }
        if (now >= until) {
            // Not decided within the watch's own bounds: the launch is made again once
            // the waiter has let go of its lock, whatever it decided.
            if (auto later = spawn_when_unlocked(unproven->kept, launch_command(layout, args)); later) {
                std::fprintf(stderr,
                             "qx-desktop: the first start of version %s is still being watched; this launch goes on "
                             "once it has been decided.\n",
                             unproven->version.c_str());
                return 0;
            }
            std::fprintf(stderr, "qx-desktop: the first start of version %s is still being watched; this launch ends.\n",
                         unproven->version.c_str());
            return kExitStartStillWatched;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> go_on_as_instance(const InstalledLayout& layout, const ThisStart& start,
                                     const std::vector<std::string>& args, bool went_on) {
    if (!start.after_watched_start && !went_on) return std::nullopt;
    // The instance it went on to has ended since it looked: the launch starts again.
    if (auto again = spawn_when_gone(::getpid(), launch_command(layout, args)); !again) {
        log::warn(kTarget, "launch not started again after a watched start", {{"error", log::Display{again.error()}}});
        return 1;
    }
    log::info(kTarget, "launch started again: the watched start it went to has ended");
    return 0;
}

std::optional<std::vector<std::string>> put_back_for_missing_program(const InstalledLayout& layout) {
    if (has_program(layout)) return std::nullopt;
    const fs::path kept = replaced_tree_of(layout.tree);
    if (!has_program(InstalledLayout{kept})) return std::nullopt;
    // The lock a watch of it holds: a waiter that holds it puts the tree back itself.
    const int lock = ::open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) return std::nullopt;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        return std::nullopt;
    }
    std::string version = unproven_version_of(layout.tree);
    if (version.empty()) version = layout.version();
    std::error_code ec;
    const bool in_place = fs::exists(fs::symlink_status(layout.tree, ec));
    const bool back = in_place ? ::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, layout.tree.c_str(), RENAME_EXCHANGE) == 0
                               : ::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, layout.tree.c_str(), RENAME_NOREPLACE) == 0;
    ::close(lock);
    if (!back) return std::nullopt;
    remove_synced(unproven_mark_of(layout.tree));
    flush_folder(layout.tree.parent_path());
    return std::vector<std::string>{
        std::string(kRolledBackVariable) + "=" +
            (in_place ? "the new version's program was removed" : "the new version's folder was removed") +
            "; the previous version was put back",
        std::string(kRolledBackVersionVariable) + "=" + version,
        std::string(kRolledBackOutsideVariable) + "=1",
    };
}

ThisStart ThisStart::from_environment() {
    ThisStart s;
    if (auto mark = env_text(kStartedVariable)) s.started_mark = fs::path(*mark);
    if (auto mark = env_text(kProgressVariable)) s.progress_mark = fs::path(*mark);
    s.rolled_back_reason = env_text(kRolledBackVariable);
    if (s.rolled_back_reason) {
        s.rolled_back_version = env_text(kRolledBackVersionVariable);
        s.rolled_back_may_pass_again = env_text(kRolledBackOutsideVariable) == "1";
    }
    s.after_watched_start = env_text(kAfterWatchedStartVariable) == "1";
    // They are about this process only: a program it starts (a browser for a link, and a
    // launch of the application from there) is neither watched nor a version put back.
    for (const char* name : {kStartedVariable, kProgressVariable, kRolledBackVariable, kRolledBackVersionVariable,
                             kRolledBackOutsideVariable, kAfterWatchedStartVariable}) {
        ::unsetenv(name);
    }
    return s;
}

void outlive_waiter() { ::prctl(PR_SET_PDEATHSIG, 0); }

void note_start_up_completed(const ThisStart& start) {
    if (!start.started_mark) return;
    // Before the mark: the waiter exits once it has seen it, and must not take this
    // process with it.
    outlive_waiter();
    const int fd = ::open(start.started_mark->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log::warn(kTarget, "start-up not noted for the relaunch", {{"error", log::Display{std::strerror(errno)}}});
        return;
    }
    ::close(fd);
}

void note_start_up_progress(const ThisStart& start) {
    if (!start.progress_mark) return;
    const int fd = ::open(start.progress_mark->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::futimens(fd, nullptr);
    ::close(fd);
}

namespace {
// In a version put back: logs why, notes the failed version's failure and removes it.
void settle_put_back(const InstalledLayout& layout, const ThisStart& start, SkippedVersions* skipped) {
    log::warn(kTarget, "update rolled back",
              {{"reason", log::Display{*start.rolled_back_reason}},
               {"version", start.rolled_back_version.value_or(std::string())}});
    if (skipped && start.rolled_back_version) {
        if (auto kept = skipped->note_failure({*start.rolled_back_version, *start.rolled_back_reason, true},
                                              start.rolled_back_may_pass_again);
            !kept) {
            log::warn(kTarget, "skipped version not recorded", {{"error", log::Display{kept.error()}}});
        }
    }
    retire_replaced_tree(layout);
}
}  // namespace

std::chrono::seconds settle_started_version(const InstalledLayout& layout, const ThisStart& start,
                                            SkippedVersions* skipped) {
    note_start_up_completed(start);
    if (!start.rolled_back_reason) {
        // What an interrupted install left goes now, unless a relaunch's waiter watches
        // this start: the tree it may put back can be among them.
        // The tree an unproven version replaced stays, wherever it is kept.
        std::error_code ec;
        // This start holds its data folder's lock, so no install of it is under way: a
        // stale mark is one that stays so, and goes.
        if (!start.started_mark && unproven_mark_is_stale(layout)) {
            log::info(kTarget, "stale unproven mark removed",
                      {{"marked", unproven_version_of(layout.tree)}, {"tree", layout.version()}});
            remove_synced(unproven_mark_of(layout.tree));
        }
        const bool unproven = fs::exists(fs::symlink_status(unproven_mark_of(layout.tree), ec));
        if (!start.started_mark) remove_install_leftovers(layout.tree, unproven ? replaced_tree_of(layout.tree) : fs::path());
        return kStartWindow;
    }
    settle_put_back(layout, start, skipped);
    return std::chrono::seconds(0);
}

void settle_forwarded_start(const InstalledLayout& layout, const ThisStart& start, SkippedVersions* skipped) {
    if (start.rolled_back_reason) settle_put_back(layout, start, skipped);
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
    if (auto launcher = put_launcher_in_place(layout, layout.carried_launcher()); !launcher) {
        log::warn(kTarget, "launcher not put in place", {{"error", log::Display{launcher.error()}}});
    }
    if (!skipped) return;
    if (auto forgotten = skipped->forget_tries(version); !forgotten) {
        log::warn(kTarget, "failed tries not forgotten", {{"error", log::Display{forgotten.error()}}});
    }
}

}  // namespace qx::desktop
