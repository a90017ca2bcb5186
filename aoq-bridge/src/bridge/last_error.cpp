/*
 * Keeps one optional error text per thread, so a failure on one thread never overwrites another's.
 */
#include "last_error.hpp"

#include "qx/unicode.hpp"

namespace qx::aoq::detail {

namespace {
thread_local std::optional<std::string> t_last_error;
}  // namespace

void set_last_error(std::string_view text) {
    t_last_error = unicode::is_well_formed(text) ? std::string(text) : std::string("unknown error");
}

std::int32_t fail(std::int32_t status, std::string_view text) {
    set_last_error(text);
    return status;
}

// The reference shows the thread's own slot, which its next failure changes.
const std::optional<std::string>& last_error() { return t_last_error; }

}  // namespace qx::aoq::detail
