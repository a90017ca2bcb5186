#pragma once

// When a newly installed version counts as started, and what follows from it. The rule,
// the one that the relaunch's waiter (child_process.hpp, StartWatch), the version's own
// start-up and the removal of the tree it replaced all follow:
//
//     The new version has started once it has completed its start-up and then either
//     run for kStartWindow (a minute) or quit with exit status 0. Until then the tree it
//     replaced is kept beside it (tree_swap.hpp), and any other end of it (a status other
//     than 0, a signal, an end before its start-up completed) puts that tree back and
//     starts it, telling it why (kRolledBackVariable), which version failed
//     (kRolledBackVersionVariable) and whether a signal from outside ended it
//     (kRolledBackOutsideVariable: it is tried again). A version that exits with status 0 after completing
//     its start-up is never rolled back. The waiter watches exactly that long.
//
// Every failure of a first start puts the previous version back; only one of the loader
// (what the new version's check mode would have seen) skips the version at once, every
// other is tried again at a later install and skips it at the third (kTriesBeforeSkip).
// A start-up that does not complete within kStartUpLimit (counted again from each sign
// of progress, but never beyond kStartUpCeiling) is ended and is such a failure, and so
// is a tree found without its folder or its program. A kept tree without its program is
// not put back: there is nothing to go back to.
//
// The rule holds however the version was installed. After "Restart now" the relaunch
// runs under the waiter. After an install on quit the new version's first starts do: the
// install writes an "unproven" mark beside the tree (the new version's text, and where
// the replaced tree is kept) before the exchange, flushed to disk, and a launch that
// finds it (and no waiter above it) hands itself to a waiter that starts the new version
// under that watch, until the version has started and the mark goes with the replaced
// tree, or it was put back and the mark went with the rollback. A mark whose version is
// not the tree's own (an install cut short before its exchange, or one between its mark
// and its exchange right now) is not watched, and an unwatched start, which holds its
// data folder's lock (no install of it is under way), removes it; a
// mark that cannot be read is watched, the version named from the tree. A launch that
// finds another launch's start watched already waits, as long as the watch itself may
// take, until that start has completed its start-up (and goes on to hand its arguments
// to it) or has been decided (and goes on with what is in place); where it is not
// decided by then, the launch is made again once it is. One that went on to the
// watched start's instance and finds that instance gone is made again too, rather than
// running the unproven version as the instance unwatched; and a version put back that
// hands its arguments to another launch's instance records the failed one all the same.
// The launcher bin/qx-desktop, outside the tree, makes that hand-over before anything of
// the new version runs; a start of the tree's executable itself makes it early in main.
//
// "Completed its start-up" is the end of the application's start-up steps, or a hand-over
// of the launch to a running instance; the version says so by creating the file that
// kStartedVariable names in its environment (only a relaunch under a waiter has it).
// The replaced tree is removed kStartWindow after the start-up (at once in a version
// that was put back: the tree beside it is the one that failed), together with what an
// interrupted install left beside the tree; a start that no waiter watches removes those
// leftovers at once. A version put back records the one that
// failed among the skipped versions (skipped_versions.hpp).

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qx/desktop/common/child_process.hpp"

#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/skipped_versions.hpp"
#include "qx/desktop/update/tree_swap.hpp"

namespace qx::desktop {

inline constexpr std::chrono::seconds kStartWindow{60};
// How long a first start may take to complete its start-up without a sign of progress.
inline constexpr std::chrono::seconds kStartUpLimit{60};
// How long a first start may take to complete its start-up in all, however much progress
// it shows: a start-up that only ever says it is working has failed too.
inline constexpr std::chrono::seconds kStartUpCeiling{600};
// How long a launch waits for another launch's watched start to be decided, beyond the
// watch's own bounds (kStartUpLimit from its last sign of progress, kStartUpCeiling in all).
inline constexpr std::chrono::seconds kHandOverMargin{15};
// In a launch that went on to the instance of another launch's watched start: "1".
inline constexpr const char* kAfterWatchedStartVariable = "QX_UPDATE_AFTER_WATCHED_START";
// The exit status of a launch that waited for another launch's watched start in vain
// and could not have itself made again after its verdict.
inline constexpr int kExitStartStillWatched = 4;
// In a version put back: how the new one ended.
inline constexpr const char* kRolledBackVariable = "QX_UPDATE_ROLLED_BACK";
// In a version put back: the version that failed.
inline constexpr const char* kRolledBackVersionVariable = "QX_UPDATE_ROLLED_BACK_VERSION";
// In a version put back: "1" when the new one's failure may pass on a later try (every
// failure but the loader's). The name is what versions before this rule read: a signal
// from outside was the one such failure then.
inline constexpr const char* kRolledBackOutsideVariable = "QX_UPDATE_ROLLED_BACK_FROM_OUTSIDE";
// In a relaunched version: the file to create once its start-up has completed.
inline constexpr const char* kStartedVariable = "QX_UPDATE_STARTED_MARK";
// In a relaunched version: the file to touch while its start-up works (each step).
inline constexpr const char* kProgressVariable = "QX_UPDATE_PROGRESS_MARK";

// <parent>/.<tree>.started
[[nodiscard]] std::filesystem::path started_mark_of(const std::filesystem::path& tree);

// <parent>/.<tree>.starting
[[nodiscard]] std::filesystem::path progress_mark_of(const std::filesystem::path& tree);

// <parent>/.<tree>.unproven: a version was installed whose start has not been watched yet.
[[nodiscard]] std::filesystem::path unproven_mark_of(const std::filesystem::path& tree);

// The version that unproven_mark_of(tree) names (its first line); empty when there is
// none to read.
[[nodiscard]] std::string unproven_version_of(const std::filesystem::path& tree);

// Writes unproven_mark_of(tree): `version`, and `kept`, the folder where the tree it
// replaces is right after the exchange (the staging folder). Flushed to disk with its
// folder; why not, when it could not be written whole.
[[nodiscard]] std::expected<void, std::string> write_unproven_mark(const std::filesystem::path& tree,
                                                                   const std::string& version,
                                                                   const std::filesystem::path& kept);

// Where the tree the unproven version replaced is kept: the folder the mark names (its
// second line) while it is one, which is the staging folder where that tree could not
// take its previous_tree_of name; else previous_tree_of(tree). Kept, by every removal of
// an interrupted install's leftovers, until the new version has started.
[[nodiscard]] std::filesystem::path replaced_tree_of(const std::filesystem::path& tree);

// The first start still to be watched in `layout`: the version (the mark's, else the
// tree's own) and where the replaced tree is kept. None without a mark, without a kept
// tree, or with a stale mark (its version is not the tree's), which stays.
struct UnprovenStart {
    std::string version;
    std::filesystem::path kept;
};
[[nodiscard]] std::optional<UnprovenStart> unproven_start_of(const InstalledLayout& layout);

// An install of the package `archive` into `layout`'s tree as `version`
// (install_tree_from), watched at its first start: before the exchange the unproven mark
// is written and, where bin/qx-desktop is still a link into the tree, the package's
// launcher takes its place (put_launcher_in_place); the mark goes again when the
// exchange does not happen. Where the replaced tree is kept.
[[nodiscard]] std::expected<std::filesystem::path, TreeInstallError> install_watched_tree(
    const std::filesystem::path& archive, const InstalledLayout& layout, const std::string& version,
    const StagedTreeCheck& can_start = {});

// Where `layout.launcher()` is a link into the tree (an install from before the
// launcher), puts a copy of `launcher` in its place in one rename, flushed to disk;
// nothing else changes. Nothing to do (success) where it is no such link or `launcher`
// does not exist; why not, when the copy could not be made.
[[nodiscard]] std::expected<void, std::string> put_launcher_in_place(const InstalledLayout& layout,
                                                                     const std::filesystem::path& launcher);

// For a launch of `layout` whose tree has no program: when the tree the last install
// replaced is kept (with its program), puts it back, as the watch of a failed start
// would, and says what the start of it must have in its environment ("NAME=value":
// why, which version failed, that it may pass again). None when there is nothing to put
// back, or another launch's watch holds it.
[[nodiscard]] std::optional<std::vector<std::string>> put_back_for_missing_program(const InstalledLayout& layout);

// The watch of a start of `tree`'s new version `version`, the tree it replaced kept at
// `pending`.
[[nodiscard]] StartWatch start_watch_of(const std::filesystem::path& tree, const std::filesystem::path& pending,
                                        const std::string& version);

// What the environment says about this start (read once, early in the process, before
// other threads run: the variables are then taken out of its environment, so that the
// programs it starts do not take them for their own).
struct ThisStart {
    std::optional<std::filesystem::path> started_mark;
    std::optional<std::filesystem::path> progress_mark;
    std::optional<std::string> rolled_back_reason;
    std::optional<std::string> rolled_back_version;
    // The new version's failure may pass next time (it is tried again).
    bool rolled_back_may_pass_again = false;
    // A launch that went on to the instance of another launch's watched start
    // (hand_start_to_waiter): it may not run as the instance itself (go_on_as_instance).
    bool after_watched_start = false;

    [[nodiscard]] static ThisStart from_environment();
};

// A first start under a relaunch's waiter ends with its waiter (killed with it) until
// its start-up has completed; this lets it outlive the waiter from here on. The death
// signal belongs to the process's first thread: called on any other thread it does
// nothing, so a start-up that writes its mark elsewhere calls this on its first thread
// before it does.
void outlive_waiter();

// Says that this version's start-up has completed (creates the start mark, when there
// is one to create). Called on the first thread, it first lets this process outlive its
// waiter (outlive_waiter), which then no longer stays once it has seen the mark.
void note_start_up_completed(const ThisStart& start);

// Says that this version's start-up is still working (touches the progress mark, when
// there is one): the watch's kStartUpLimit is counted again from here.
void note_start_up_progress(const ThisStart& start);

// The end of the start-up of the installed application `layout`: notes it, removes an
// interrupted install's leftovers (a stale unproven mark among them) when no waiter watches, and in a version put back logs
// why ("update rolled back"), notes the failed version's failure in `skipped`
// (SkippedVersions::note_failure: one that may pass is tried again) and removes the tree
// beside it. Returns how long to wait before
// retire_replaced_tree (zero when it has been done). Blocking.
[[nodiscard]] std::chrono::seconds settle_started_version(const InstalledLayout& layout, const ThisStart& start,
                                                          SkippedVersions* skipped);

// Removes the tree the last install replaced, its unproven mark and the leftovers of
// interrupted installs; logs the outcome. Blocking.
void retire_replaced_tree(const InstalledLayout& layout);

// Once this version (`version`) has started: retire_replaced_tree, the failures of it
// counted in `skipped` are forgotten, and the launcher it carries takes the place of a
// bin/qx-desktop that is still a link into the tree. Blocking.
void settle_proven_version(const InstalledLayout& layout, std::string_view version, SkippedVersions* skipped);

// For a start of the installed application `layout` with `args`: when a version was
// installed on quit and this start is not watched yet (`start`), starts a waiter that
// starts it again under the watch once this process has ended. Where another launch's
// start of it is watched already, waits until that start has completed its start-up or
// has been decided (and then goes on, to hand this launch to the instance; `went_on`
// then says so), as long as the watch itself may take plus kHandOverMargin: kStartUpLimit
// from the start-up's last sign of progress, never more than kStartUpCeiling in all. A
// watched start whose program is gone is about to be put back, and is waited for too.
// Where that start is not decided in that time, this launch is made again, with `args`,
// once the watch's waiter has let go (spawn_when_unlocked). What this process does
// next: none, go on with this start (nothing to watch, or the waiter could not be
// started: logged); else end with that status (0: handed to the waiter, or to the
// launch after the verdict, said on standard error; kExitStartStillWatched: neither
// could be started).
[[nodiscard]] std::optional<int> hand_start_to_waiter(const InstalledLayout& layout, const ThisStart& start,
                                                      const std::vector<std::string>& args, bool* went_on = nullptr);

// For a start with `args` that has become the running instance (it holds the instance
// name and its data folder's lock): whether it may go on. A launch that went on to the
// instance of another launch's watched start (`start.after_watched_start`, or `went_on`
// from this process's own hand_start_to_waiter) may not: that instance has ended since,
// and this process may run the unproven version, or one that has just been put back in
// its place, unwatched. It starts the launcher (`layout.launcher()`, else the tree's
// program) with `args` once this process has ended, which decides again: it takes the
// watch, waits for its verdict, or hands its arguments to the instance that is up. What
// this process does next: none, go on; else end with that status.
[[nodiscard]] std::optional<int> go_on_as_instance(const InstalledLayout& layout, const ThisStart& start,
                                                   const std::vector<std::string>& args, bool went_on = false);

// For a start that hands its arguments to the running instance (or that the running
// instance refuses): in a version put back,
// what settle_started_version would have done in it (the failed version logged and noted
// in `skipped`, the tree beside it removed), since the instance that won the name first
// does not know of it. Nothing otherwise. Blocking.
void settle_forwarded_start(const InstalledLayout& layout, const ThisStart& start, SkippedVersions* skipped);

}  // namespace qx::desktop
