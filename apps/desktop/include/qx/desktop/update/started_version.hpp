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
// The rule holds however the version was installed. After "Restart now" the relaunch
// runs under the waiter. After an install on quit the new version's first starts do: the
// install leaves an "unproven" mark beside the tree (it holds the new version's text),
// and a launch that finds it (and no waiter above it) hands itself to a waiter that
// starts the new version under that watch, until the version has started and the mark
// goes with the replaced tree, or it was put back and the mark went with the rollback.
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
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qx/desktop/common/child_process.hpp"

#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/skipped_versions.hpp"

namespace qx::desktop {

inline constexpr std::chrono::seconds kStartWindow{60};
// In a version put back: how the new one ended.
inline constexpr const char* kRolledBackVariable = "QX_UPDATE_ROLLED_BACK";
// In a version put back: the version that failed.
inline constexpr const char* kRolledBackVersionVariable = "QX_UPDATE_ROLLED_BACK_VERSION";
// In a version put back: "1" when a signal from outside ended the new one
// (ended_from_outside), a failure that may pass on a later try.
inline constexpr const char* kRolledBackOutsideVariable = "QX_UPDATE_ROLLED_BACK_FROM_OUTSIDE";
// In a relaunched version: the file to create once its start-up has completed.
inline constexpr const char* kStartedVariable = "QX_UPDATE_STARTED_MARK";

// <parent>/.<tree>.started
[[nodiscard]] std::filesystem::path started_mark_of(const std::filesystem::path& tree);

// <parent>/.<tree>.unproven: a version was installed whose start has not been watched yet.
[[nodiscard]] std::filesystem::path unproven_mark_of(const std::filesystem::path& tree);

// The version that unproven_mark_of(tree) names (its first line); empty when there is
// none to read.
[[nodiscard]] std::string unproven_version_of(const std::filesystem::path& tree);

// Where the tree the unproven version replaced is kept: the folder the mark names (its
// second line), which is the staging folder where that tree could not take its
// previous_tree_of name; else previous_tree_of(tree). Kept, by every removal of an
// interrupted install's leftovers, until the new version has started.
[[nodiscard]] std::filesystem::path replaced_tree_of(const std::filesystem::path& tree);

// The watch of a start of `tree`'s new version `version`, the tree it replaced kept at
// `pending`.
[[nodiscard]] StartWatch start_watch_of(const std::filesystem::path& tree, const std::filesystem::path& pending,
                                        const std::string& version);

// What the environment says about this start (read once, early in the process).
struct ThisStart {
    std::optional<std::filesystem::path> started_mark;
    std::optional<std::string> rolled_back_reason;
    std::optional<std::string> rolled_back_version;
    // The new version was ended by a signal from outside: its failure may pass next time.
    bool rolled_back_from_outside = false;

    [[nodiscard]] static ThisStart from_environment();
};

// Says that this version's start-up has completed (creates the start mark, when there
// is one to create).
void note_start_up_completed(const ThisStart& start);

// The end of the start-up of the installed application `layout`: notes it, removes an
// interrupted install's leftovers when no waiter watches, and in a version put back logs
// why ("update rolled back"), notes the failed version's failure in `skipped`
// (SkippedVersions::note_failure: one from outside is tried again) and removes the tree
// beside it. Returns how long to wait before
// retire_replaced_tree (zero when it has been done). Blocking.
[[nodiscard]] std::chrono::seconds settle_started_version(const InstalledLayout& layout, const ThisStart& start,
                                                          SkippedVersions* skipped);

// Removes the tree the last install replaced, its unproven mark and the leftovers of
// interrupted installs; logs the outcome. Blocking.
void retire_replaced_tree(const InstalledLayout& layout);

// Once this version (`version`) has started: retire_replaced_tree, and the failures of it
// counted in `skipped` are forgotten. Blocking.
void settle_proven_version(const InstalledLayout& layout, std::string_view version, SkippedVersions* skipped);

// For a start of the installed application `layout` as `version` with `args`: when a
// version was installed on quit and this start is not watched yet (`start`), starts a
// waiter that starts it again under the watch once this process has ended, and says so
// (true: this process should end at once). False when there is nothing to watch or the
// waiter could not be started (then this start goes on unwatched).
[[nodiscard]] bool hand_start_to_waiter(const InstalledLayout& layout, const ThisStart& start,
                                        const std::string& version, const std::vector<std::string>& args);

}  // namespace qx::desktop
