/*
 * Supplies random bytes from the kernel's getrandom, and integers built from them. A failure ends
 * the process through panic, so callers never receive a partly filled buffer.
 */
#include "qx/random.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include <fmt/core.h>

#include "qx/panic.hpp"

namespace qx {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        // May return fewer bytes than asked, or be interrupted by a signal, hence the loop.
        if (n < 0) {
            if (errno == EINTR) continue;
            panic(fmt::format("secure random source failed: {}", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    random_bytes(std::span<std::uint8_t>(out));
    return out;
}

std::uint64_t random_u64() {
    std::uint8_t b[8];
    random_bytes(std::span<std::uint8_t>(b));
    std::uint64_t v = 0;
    // The first byte ends up highest: 01 02 ... 08 gives 0x0102030405060708.
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
}

}  // namespace qx
