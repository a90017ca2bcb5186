/*
 * A per-thread counter, so successive calls get successive values without locking.
 */
#include "qx/rt/select.hpp"

namespace qx::rt::detail {

std::size_t next_fair_start() {
    thread_local std::size_t counter = 0;
    return counter++;
}

}  // namespace qx::rt::detail
