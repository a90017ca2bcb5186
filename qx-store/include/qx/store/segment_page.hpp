#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qx/model/segment.hpp"

namespace qx::store {

// Which page of a meeting's final segments to read. With none of `after`, `before` and
// `at` the page starts `offset` matches in; otherwise it is found through the time
// index, at the same cost at any depth:
//   after   the page follows this line (a line's id), as the next page after the last row shown
//   before  the page ends just before this line, as the page above the first row shown
//   at      the page starts at the first match from this start time (ms); the reply's
//           `offset` says how many matches lie before it
// `count` false leaves the total uncounted (a later page of a list whose total is known).
struct SegmentPageQuery {
    std::uint32_t limit = 0;
    std::uint32_t offset = 0;
    std::optional<std::string_view> search;
    std::optional<std::string_view> speaker;
    std::optional<std::string_view> after;
    std::optional<std::string_view> before;
    std::optional<std::int64_t> at;
    bool count = true;
};

// One page of a meeting's final segments in time order; `total` counts every match
// (none when not counted); `offset` is the number of matches before the page, for a
// page found by time. JSON: {"items":[...],"total":n|null} and "offset":n when known.
struct SegmentPage {
    std::vector<Segment> items;
    std::optional<std::uint32_t> total = 0;
    std::optional<std::uint32_t> offset;
};

void to_json(nlohmann::ordered_json& j, const SegmentPage& value);

}  // namespace qx::store
