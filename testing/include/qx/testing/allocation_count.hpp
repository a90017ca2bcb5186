#pragma once

// Counts the global operator new calls made on the calling thread while a scope is open.
// A test binary that uses it links qx_testing_allocation_count, which replaces the global
// operator new and delete of that binary (every form still goes through malloc).
//
//     AllocationCount count;
//     run_the_loop();
//     EXPECT_EQ(count.value(), 0u);

#include <cstddef>

namespace qx::testing {

class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // Allocations on this thread since the scope opened.
    [[nodiscard]] std::size_t value() const;

private:
    std::size_t start_;
};

}  // namespace qx::testing
