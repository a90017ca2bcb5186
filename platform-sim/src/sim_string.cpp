/*
 * Keeps an immutable string behind a counted pointer: make_string hands it out with one reference,
 * and the release that drops the last one deletes it.
 */
#include "simplat/sim_string.hpp"

#include <atomic>
#include <string>

namespace simplat {

struct SimString {
    explicit SimString(std::string_view t) : text(t) {}
    mutable std::atomic<int> refs{1};
    const std::string text;
};

StringRef make_string(std::string_view text) { return new SimString(text); }

StringRef retain(StringRef ref) {
    if (ref != nullptr) {
        ref->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return ref;
}

void release(StringRef ref) {
    // fetch_sub returns the count before the subtraction, so 1 means the last reference.
    if (ref != nullptr && ref->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete ref;
    }
}

// The view points into the string and lasts only as long as a reference is held.
std::string_view text(StringRef ref) { return ref == nullptr ? std::string_view{} : ref->text; }

}  // namespace simplat
