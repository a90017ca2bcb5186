#include "qx/desktop/update/skipped_versions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/desktop/update/flushed_file.hpp"
#include "qx/file_stream.hpp"
#include "qx/json.hpp"

namespace qx::desktop {

namespace fs = std::filesystem;

namespace {

// One version of the file: skipped, or with `tries` failures that may pass counted so far.
struct Entry {
    SkippedVersion skipped;
    int tries = 0;
    [[nodiscard]] bool skips() const { return tries == 0 || tries >= kTriesBeforeSkip; }
};

std::vector<Entry> read_all(const fs::path& file) {
    qx::InputFile in(file);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    std::vector<Entry> out;
    if (!doc.is_array()) return out;
    for (const auto& e : doc) {
        if (!e.is_object()) continue;
        const auto v = e.find("version");
        const auto r = e.find("reason");
        if (v == e.end() || !v->is_string()) continue;
        const auto back = e.find("rolledBack");
        const auto tries = e.find("tries");
        out.push_back({{v->get<std::string>(), r != e.end() && r->is_string() ? r->get<std::string>() : std::string(),
                        back != e.end() && back->is_boolean() && back->get<bool>()},
                       tries != e.end() && tries->is_number_integer() ? std::max(0, tries->get<int>()) : 0});
    }
    return out;
}

// Every SkippedVersions of this process reads and writes its file under this one lock:
// the updater and the start-up each hold one, and a change read from the file and
// written back by one must not undo the other's.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

// Writes `all` as the whole of `file`.
std::expected<void, std::string> write_all(const fs::path& file, const std::vector<Entry>& all) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& [s, tries] : all) {
        nlohmann::ordered_json entry{{"version", s.version}, {"reason", s.reason}};
        if (s.rolled_back) entry["rolledBack"] = true;
        if (tries > 0) entry["tries"] = tries;
        doc.push_back(std::move(entry));
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path part = file.string() + ".part";
    // On disk before it takes the file's name, and the name on disk too: a skip that a
    // crash forgets offers the version again.
    if (auto written = write_flushed(part, json::dump(doc)); !written) return written;
    fs::rename(part, file, ec);
    if (ec) return std::unexpected("cannot write " + file.string() + ": " + ec.message());
    flush_folder(file.parent_path());
    return {};
}

}  // namespace

std::optional<SkippedVersion> SkippedVersions::find(std::string_view version) const {
    std::lock_guard lock(file_mutex());
    for (auto& e : read_all(file_)) {
        if (e.skipped.version == version && e.skips()) return std::move(e.skipped);
    }
    return std::nullopt;
}

std::optional<SkippedVersion> SkippedVersions::tried_again(std::string_view version) const {
    std::lock_guard lock(file_mutex());
    for (auto& e : read_all(file_)) {
        if (e.skipped.version == version && !e.skips()) return std::move(e.skipped);
    }
    return std::nullopt;
}

std::expected<void, std::string> SkippedVersions::record(const SkippedVersion& skipped) {
    if (auto noted = note_failure(skipped, false); !noted) return std::unexpected(noted.error());
    return {};
}

std::expected<bool, std::string> SkippedVersions::note_failure(const SkippedVersion& failed, bool may_pass_again) {
    std::lock_guard lock(file_mutex());
    auto all = read_all(file_);
    int tries = 0;
    if (may_pass_again) {
        // Counted on from the earlier failures that may pass; a version skipped already stays so.
        const auto earlier = std::ranges::find(all, failed.version, [](const Entry& e) { return e.skipped.version; });
        tries = earlier == all.end() ? 1 : earlier->tries == 0 ? 0 : earlier->tries + 1;
    }
    std::erase_if(all, [&](const Entry& e) { return e.skipped.version == failed.version; });
    all.push_back({failed, tries});
    if (auto written = write_all(file_, all); !written) return std::unexpected(written.error());
    return all.back().skips();
}

std::expected<void, std::string> SkippedVersions::forget_tries(std::string_view version) {
    std::lock_guard lock(file_mutex());
    auto all = read_all(file_);
    if (std::erase_if(all, [&](const Entry& e) { return e.skipped.version == version && !e.skips(); }) == 0) return {};
    return write_all(file_, all);
}

}  // namespace qx::desktop
