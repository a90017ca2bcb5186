#include "qx/desktop/update/skipped_versions.hpp"

#include <iterator>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/file_stream.hpp"
#include "qx/json.hpp"

namespace qx::desktop {

namespace fs = std::filesystem;

namespace {

std::vector<SkippedVersion> read_all(const fs::path& file) {
    qx::InputFile in(file);
    if (!in) return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    std::vector<SkippedVersion> out;
    if (!doc.is_array()) return out;
    for (const auto& e : doc) {
        if (!e.is_object()) continue;
        const auto v = e.find("version");
        const auto r = e.find("reason");
        if (v == e.end() || !v->is_string()) continue;
        out.push_back({v->get<std::string>(), r != e.end() && r->is_string() ? r->get<std::string>() : std::string()});
    }
    return out;
}

}  // namespace

std::optional<SkippedVersion> SkippedVersions::find(std::string_view version) const {
    std::lock_guard lock(mutex_);
    for (auto& s : read_all(file_)) {
        if (s.version == version) return s;
    }
    return std::nullopt;
}

std::expected<void, std::string> SkippedVersions::record(const SkippedVersion& skipped) {
    std::lock_guard lock(mutex_);
    auto all = read_all(file_);
    std::erase_if(all, [&](const SkippedVersion& s) { return s.version == skipped.version; });
    all.push_back(skipped);
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& s : all) doc.push_back({{"version", s.version}, {"reason", s.reason}});
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    const fs::path part = file_.string() + ".part";
    {
        qx::OutputFile out(part);
        out << json::dump(doc);
        if (!out.flush()) return std::unexpected("cannot write " + part.string());
    }
    fs::rename(part, file_, ec);
    if (ec) return std::unexpected("cannot write " + file_.string() + ": " + ec.message());
    return {};
}

}  // namespace qx::desktop
