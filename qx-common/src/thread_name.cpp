/*
 * Keeps a name for the calling thread in a thread-local slot and hands a shorter copy to the
 * operating system. Reading uses the slot and falls back to a fixed word while it is empty.
 */
#include "qx/thread_name.hpp"

#include <cstring>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "thread_name_internal.hpp"

namespace qx {
namespace detail {

// Trivially initialised, so the fatal-signal handler may read it.
thread_local ThreadNameSlot t_thread_name{};

// Steps back while the first byte left out is a continuation byte. For the bytes 61 C3 A9 and max
// 2, s[2] is one, so the result is 1.
std::size_t utf8_prefix(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

const char* current_thread_name_raw(std::size_t& len) {
    if (t_thread_name.len > 0) {
        len = t_thread_name.len;
        return t_thread_name.name;
    }
    // On Linux the main thread's id equals the process id.
    if (::syscall(SYS_gettid) == ::getpid()) {
        len = 4;
        return "main";
    }
    len = 7;
    return "unnamed";
}

}  // namespace detail

void set_current_thread_name(std::string_view name) {
    auto& slot = detail::t_thread_name;
    const std::size_t n = detail::utf8_prefix(name, sizeof slot.name - 1);
    std::memcpy(slot.name, name.data(), n);
    slot.name[n] = '\0';
    slot.len = n;
    char os_name[16];
    // Linux takes at most 15 bytes plus the NUL.
    const std::size_t m = detail::utf8_prefix(name, 15);
    std::memcpy(os_name, name.data(), m);
    os_name[m] = '\0';
    ::pthread_setname_np(::pthread_self(), os_name);
}

std::string current_thread_name() {
    std::size_t len = 0;
    const char* p = detail::current_thread_name_raw(len);
    return std::string(p, len);
}

}  // namespace qx
