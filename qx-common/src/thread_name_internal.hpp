#pragma once

#include <cstddef>
#include <string_view>

namespace qx::detail {

struct ThreadNameSlot {
    char name[128];
    std::size_t len;
};

// The longest prefix of s of at most max bytes that ends at a UTF-8 character boundary.
std::size_t utf8_prefix(std::string_view s, std::size_t max);

// The calling thread's name without allocating (safe in a signal handler).
const char* current_thread_name_raw(std::size_t& len);

}  // namespace qx::detail
