#pragma once

// Reads one string value from the top-level dictionary of an XML property list, the
// form of a plug-in bundle's Contents/Info.plist:
//
//     auto v = plist_top_level_string(xml, "CFBundleVersion");   // "0.1.9", or nullopt
//
// The reader walks the document once without recursion: the declaration, the document
// type, comments and CDATA sections are understood; entities (&amp; &lt; &gt; &quot;
// &apos; and numeric ones) are decoded. Anything malformed, a key whose value is not a
// <string>, a key only present in a nested dictionary, or nesting deeper than
// kMaxPlistDepth gives nullopt. Binary property lists are not read.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::desktop {

inline constexpr std::size_t kMaxPlistDepth = 64;
// The largest Info.plist read from disk, in bytes.
inline constexpr std::size_t kMaxPlistBytes = 1u << 20;

[[nodiscard]] std::optional<std::string> plist_top_level_string(std::string_view xml, std::string_view key);

// The bundle's CFBundleVersion from "{bundle}/Contents/Info.plist", trimmed of white
// space; nullopt when the file cannot be read, is too large, or holds no non-empty value.
[[nodiscard]] std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

}  // namespace qx::desktop
