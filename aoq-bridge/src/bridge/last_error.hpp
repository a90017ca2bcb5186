#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx::aoq::detail {

// Replaces the calling thread's last error text. Text that is not well-formed UTF-8 is
// stored as "unknown error".
void set_last_error(std::string_view text);

// Sets the last error and returns `status`, for `return fail(-2, "...")`.
std::int32_t fail(std::int32_t status, std::string_view text);

// The calling thread's last error text, if it has one.
[[nodiscard]] const std::optional<std::string>& last_error();

}  // namespace qx::aoq::detail
