// The application's limit on malloc arenas, in this test's own process (each test runs
// in a process of its own, which starts with the main arena alone).
#include "qx/desktop/shell/malloc_arenas.hpp"

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qx::desktop {
namespace {

// The arenas malloc has, as malloc_info lists them.
int arena_count() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    int count = 0;
    for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++count;
    return count;
}

TEST(MallocArenas, ThreadsAllocatingAtOnceShareTheLimitedArenas) {
    limit_malloc_arenas();
    constexpr int kThreads = 12;
    std::barrier together(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&together] {
            together.arrive_and_wait();
            // Each thread holds blocks while the others allocate theirs, so that every
            // arena is busy when another thread asks.
            std::vector<void*> blocks;
            for (int n = 0; n < 2000; ++n) blocks.push_back(std::malloc(64 + n % 512));
            together.arrive_and_wait();
            for (void* block : blocks) std::free(block);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(arena_count(), kMallocArenas);
    EXPECT_GE(arena_count(), 1);
}

}  // namespace
}  // namespace qx::desktop
