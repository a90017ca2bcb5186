/*
 * Moves a test's callback into the store's implementation, without taking its mutex.
 */
#include "store_test_access.hpp"

#include "store_impl.hpp"

namespace qx::store {

void StoreTestAccess::set_after_summary_read(Store& store, std::function<void()> hook) {
    store.impl_->after_summary_read = std::move(hook);
}

}  // namespace qx::store
