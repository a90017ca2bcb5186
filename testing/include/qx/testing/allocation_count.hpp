#pragma once

// Counts the global operator new calls made on the calling thread while a scope is open,
// and the bytes they asked for. A test binary that uses it links qx_testing_allocation_count,
// which replaces the global operator new and delete of that binary (every form still goes
// through malloc).
//
//     AllocationCount count;
//     run_the_loop();
//     EXPECT_EQ(count.value(), 0u);
//     EXPECT_LT(count.bytes(), 4 * input.size());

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
    // Bytes those allocations asked for, all of them added up (what was freed too).
    [[nodiscard]] std::size_t bytes() const;

private:
    std::size_t start_;
    std::size_t start_bytes_;
};

}  // namespace qx::testing
