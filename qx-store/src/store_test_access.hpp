#pragma once

#include <functional>

#include "qx/store/store.hpp"

namespace qx::store {

// Reaches the store's test hooks (used by the store's own tests only).
struct StoreTestAccess {
    static void set_after_summary_read(Store& store, std::function<void()> hook);
};

}  // namespace qx::store
