/*
 * Replaces the global operator new and delete so that heap requests bump two per-thread running
 * totals before memory is fetched. An AllocationCount copies both totals when constructed and
 * later reports the difference, so scopes can nest without disturbing each other. Read a scope on
 * the thread that built it, since another thread has its own totals.
 */
#include "qx/testing/allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t allocations = 0;
thread_local std::size_t allocated_bytes = 0;

void* allocate(std::size_t size) {
    ++allocations;
    allocated_bytes += size;
    // malloc(0) may return null, which would look like a failure here, so an empty request takes
    // one byte; the byte total still grows by 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    ++allocations;
    allocated_bytes += size;
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a multiple of the alignment: 20 bytes at 16 become (20 + 15) / 16 * 16 =
    // 32, while 20 are counted.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace qx::testing {

AllocationCount::AllocationCount() : start_(allocations), start_bytes_(allocated_bytes) {}
AllocationCount::~AllocationCount() = default;
std::size_t AllocationCount::value() const { return allocations - start_; }
std::size_t AllocationCount::bytes() const { return allocated_bytes - start_bytes_; }

}  // namespace qx::testing

// Every form goes through malloc, which the sanitizers still watch.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// A failed attempt stays counted, as the totals rise before malloc runs.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
// free takes blocks from both malloc and aligned_alloc, so size and alignment are ignored; the
// totals never drop.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
