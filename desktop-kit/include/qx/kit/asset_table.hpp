#pragma once

// The web pages, scripts and style sheets the application ships inside the program.
//
// The table is generated at build time from the built web UI (see
// cmake/QxWebAssets.cmake): each file becomes one entry keyed by its path below the
// build folder with a leading "/" ("/index.html", "/assets/main-Djl7okRf.js"), holding
// the file's bytes as one raw brotli stream. Entries are sorted by key. Beside them
// the table carries the content-security-policy hashes of the script modules (one
// global list) and of each page's inline scripts (one list per page).
//
// Lookups decompress into a fresh buffer every time and never cache; a stored value
// whose brotli stream is incomplete or damaged counts as absent. Any number of threads
// may look up at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::kit {

struct EmbeddedAsset {
    std::string_view key;                 // "/" + path below the build folder; exact, case-sensitive
    std::span<const std::uint8_t> brotli; // the file's bytes, one raw brotli stream
};

struct PageScriptHashes {
    std::string_view page;                     // key of an HTML page
    std::span<const std::string_view> hashes;  // "'sha256-<base64>'" of each inline script
};

// What the generator emits: constant data with static storage.
struct AssetTableData {
    std::span<const EmbeddedAsset> assets;     // sorted by key, keys unique
    std::span<const std::string_view> global_hashes;  // one per script module, sorted
    std::span<const PageScriptHashes> pages;
};

class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(AssetTableData data) : data_(data) {}

    // The decompressed bytes of `key`; nullopt when there is no such key or its value
    // does not decompress completely.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;

    // The global script hashes followed by those of `page` (none for an unknown page).
    [[nodiscard]] std::vector<std::string> page_hashes(std::string_view page) const;

    // Every key, in table order.
    [[nodiscard]] std::vector<std::string_view> keys() const;

    [[nodiscard]] const AssetTableData& data() const { return data_; }

private:
    AssetTableData data_;
};

// The hash entry of a script as a content security policy lists it:
// "'sha256-" + standard Base64 (padded) of the SHA-256 of `bytes` + "'".
[[nodiscard]] std::string csp_script_hash(std::string_view bytes);

// Decompresses one complete raw brotli stream; nullopt when the stream is damaged,
// ends early or is followed by extra bytes.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace qx::kit
