#pragma once

#include <string_view>
#include <vector>

namespace qx::kit {

// The text of every inline script element of an HTML document (a `<script>` without
// a `src` attribute), exactly as written between its tags, in document order. Tag and
// attribute names match in any letter case. Used to hash the scripts a page's content
// security policy must allow.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace qx::kit
