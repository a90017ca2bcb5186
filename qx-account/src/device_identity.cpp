#include "qx/account/device_identity.hpp"

#include <optional>

#include "qx/file_stream.hpp"
#include "qx/log.hpp"
#include "qx/sha256.hpp"
#include "qx/unicode.hpp"

namespace qx::account {
namespace {

constexpr std::string_view kTarget = "qx_account::device";
// These files are a few bytes long; a longer one is not what it should be.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The file's text (invalid UTF-8 replaced); none when it cannot be read or is too long.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    qx::InputFile in(path);
    if (!in) return std::nullopt;
    std::string bytes(kMaxFileBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxFileBytes) return std::nullopt;
    return unicode::to_well_formed(bytes);
}

// The text without its line break at the end ("\n" or "\r\n").
std::string_view without_line_end(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

// One os-release value: unquoted, or in single quotes, or in double quotes with
// backslash escapes.
std::string os_release_value(std::string_view raw) {
    raw = unicode::trim(raw);
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            out += raw[i];
        }
        return out;
    }
    return std::string(raw);
}

// The value of `key` in os-release text; empty when absent.
std::string os_release_field(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = unicode::trim(line);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return os_release_value(line.substr(key.size() + 1));
        }
    }
    return {};
}

}  // namespace

std::string device_identity_of(std::string_view machine_id) {
    return Sha256::hex("orvandelle.device.v1:" + std::string(machine_id));
}

std::string hardware_id(const DeviceFiles& files) {
    for (const auto& path : files.machine_id) {
        const auto text = read_small_file(path);
        if (!text) continue;
        const std::string_view id = without_line_end(*text);
        // An empty file stands for an id the system has not made yet.
        if (!id.empty()) return device_identity_of(id);
    }
    log::warn(kTarget, "hardware id unavailable");
    return {};
}

std::string device_model_name(const DeviceFiles& files) {
    if (const auto text = read_small_file(files.product_name)) {
        const std::string_view name = unicode::trim(*text);
        if (!name.empty()) return std::string(name);
    }
    return "Linux";
}

std::string os_version_text(const DeviceFiles& files) {
    for (const auto& path : files.os_release) {
        const auto text = read_small_file(path);
        if (!text) continue;
        if (auto pretty = os_release_field(*text, "PRETTY_NAME"); !pretty.empty()) return pretty;
        std::string name = os_release_field(*text, "NAME");
        const std::string version = os_release_field(*text, "VERSION_ID");
        if (name.empty()) break;
        if (!version.empty()) name += " " + version;
        return name;
    }
    return "Linux";
}

}  // namespace qx::account
