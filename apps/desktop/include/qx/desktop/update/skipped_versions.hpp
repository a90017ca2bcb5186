#pragma once

// The versions that are not to be downloaded or offered again: one whose install was
// refused (it could not start) and one that was rolled back after its relaunch. Kept in
// the application's data folder as a JSON array, newest last:
//
//     [{"version":"0.2.0","reason":"the new version cannot start: it ended with status 127 ..."},
//      {"version":"0.2.1","reason":"the new version ended with status 1 ...","rolledBack":true}]
//
// A version whose failures so far may pass on a later try carries how many there were,
// and is not skipped until they reach kTriesBeforeSkip:
//
//      {"version":"0.2.2","reason":"the new version cannot start: it did not finish ...","tries":1}
//
// A later version is offered as usual. A file that cannot be read counts as empty.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::desktop {

inline constexpr const char* kSkippedVersionsFile = "update-skipped.json";

// How many failures that may pass (SkippedVersions::note_failure) skip a version.
inline constexpr int kTriesBeforeSkip = 3;

struct SkippedVersion {
    std::string version;
    std::string reason;
    // It was installed and put back after its first start (else: its install was refused).
    bool rolled_back = false;
    // Not kept in the file: the release that offered it again asked for it as required.
    bool mandatory = false;
    friend bool operator==(const SkippedVersion&, const SkippedVersion&) = default;
};

class SkippedVersions {
public:
    explicit SkippedVersions(std::filesystem::path file) : file_(std::move(file)) {}

    // The record of `version`, when it is skipped.
    [[nodiscard]] std::optional<SkippedVersion> find(std::string_view version) const;
    // The record of the last failure of `version`, when it failed in a way that may pass
    // and is to be tried again (not skipped yet).
    [[nodiscard]] std::optional<SkippedVersion> tried_again(std::string_view version) const;
    // Remembers `version` (replacing an earlier record of it). Written to a temporary
    // file, flushed to disk and renamed over the old one, under a lock that every record
    // of this process shares; why not, when it could not be.
    [[nodiscard]] std::expected<void, std::string> record(const SkippedVersion& skipped);
    // Notes that `failed.version` could not be installed or started. A failure that would
    // come again skips it at once (as record does); one that `may_pass_again` is counted
    // instead, and skips it at the kTriesBeforeSkip-th such failure. Whether the version
    // is skipped now; why not, when the file could not be written.
    [[nodiscard]] std::expected<bool, std::string> note_failure(const SkippedVersion& failed, bool may_pass_again);
    // Forgets the failures counted for `version`, which has been installed and has started.
    [[nodiscard]] std::expected<void, std::string> forget_tries(std::string_view version);

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace qx::desktop
