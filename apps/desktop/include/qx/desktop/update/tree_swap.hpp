#pragma once

// Installing an update package into the application's own folder, the tree
// (installed_layout.hpp). The package is a POSIX ustar archive of the whole tree, its
// manifest included. It is unpacked into a fresh staging folder beside the tree
// (<parent>/.<tree>.new-XXXXXX), flushed to disk, checked to hold the manifest and an
// executable built for this machine, and then exchanged with the tree in one rename, so
// that a crash leaves either the old or the new tree in place, never a mix. Nothing
// outside the tree changes, except the folders beside it named after it:
//
//     <parent>/.<tree>.new-XXXXXX   a staging folder while an install runs; one left by
//                                   an interrupted install goes at the next install
//     <parent>/.<tree>.previous     the tree before the last install, kept until the new
//                                   version has started (retire_previous_tree); the
//                                   relaunch puts it back when the new one ends at once
//     <parent>/.<tree>.old-XXXXXX   a previous tree on its way out
//
// Unpacking accepts folders, regular files and symbolic links whose targets stay inside
// the tree, resolved through the links of the tree. Absolute names, "..", links that
// leave the tree, paths through a link and every other entry kind are refused.
// Permission bits are kept without set-id, sticky and group/other write bits.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qx::desktop {

// Unpacks `archive` into the existing empty folder `dest`.
[[nodiscard]] std::expected<void, std::string> unpack_ustar(const std::filesystem::path& archive,
                                                           const std::filesystem::path& dest);

// Why a tree could not start. `may_pass_again`: how it failed says nothing about the
// tree (it was ended from outside, ran out of time, could not be started at all), so a
// later try may pass; else the same tree would fail the same way again.
struct StartRefusal {
    std::string message;
    bool may_pass_again = false;
    friend bool operator==(const StartRefusal&, const StartRefusal&) = default;
};

// Why an install did not happen. `invalid`: the package's tree is not one that could
// start (no manifest, no executable for this machine, its check refused it, which
// `may_pass_again` qualifies as StartRefusal does); else the install itself failed.
struct TreeInstallError {
    bool invalid = false;
    std::string message;
    bool may_pass_again = false;
    friend bool operator==(const TreeInstallError&, const TreeInstallError&) = default;
};

// Asked about the unpacked tree (its staging folder) before the exchange: whether it can
// start; else why not.
using StagedTreeCheck = std::function<std::expected<void, StartRefusal>(const std::filesystem::path& staged)>;

// Run just before the exchange with the staging folder (which holds the tree that
// replaces the installed one, and holds the replaced one right after); an error stops
// the install.
using BeforeExchange = std::function<std::expected<void, std::string>(const std::filesystem::path& staging)>;

// Unpacks `archive` beside `tree` and exchanges the two; the tree it replaced becomes
// previous_tree_of(tree). `tree` must carry the application's mark
// (InstalledLayout::check_mark), and so must the unpacked package; `can_start`, when
// given, must accept it (else `invalid`); `before_exchange`, when given, must succeed.
// On failure the tree is as it was and the staging folder is gone. On success, where
// the replaced tree is kept: previous_tree_of(tree), or (logged) the staging folder
// when it could not be renamed to that name.
[[nodiscard]] std::expected<std::filesystem::path, TreeInstallError> install_tree_from(
    const std::filesystem::path& archive, const std::filesystem::path& tree, const StagedTreeCheck& can_start = {},
    const BeforeExchange& before_exchange = {});

// The last step of an install: the tree just replaced, now at `replaced` (the staging
// folder), takes the name `previous`. Where that rename fails the tree stays at
// `replaced` and a warning says so, since it may still have to come back. Where it is.
[[nodiscard]] std::filesystem::path keep_replaced_tree(const std::filesystem::path& replaced,
                                                       const std::filesystem::path& previous);

// Removes the staging folders of interrupted installs and the trees on their way out
// beside `tree`, except `keep` (a replaced tree kept at its staging name).
void remove_install_leftovers(const std::filesystem::path& tree, const std::filesystem::path& keep = {});

// Whether an install could replace `tree`: a staging folder can be made beside it, by
// this process as it runs (its user and rights). Else why not.
[[nodiscard]] std::expected<void, std::string> check_replaceable(const std::filesystem::path& tree);

// Whether `exe` is an executable file (not a link) in the ELF format of this process's
// own executable: same class, byte order and machine. Else why not.
[[nodiscard]] std::expected<void, std::string> check_executable_for_this_machine(const std::filesystem::path& exe);

// <parent>/.<tree>.previous
[[nodiscard]] std::filesystem::path previous_tree_of(const std::filesystem::path& tree);

// Called by a version once its start-up has completed: the previous tree is moved out of
// previous_tree_of(tree) at once (from then on nothing puts it back) and removed. True
// when there was one.
[[nodiscard]] std::expected<bool, std::string> retire_previous_tree(const std::filesystem::path& tree);

}  // namespace qx::desktop
