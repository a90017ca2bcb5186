#pragma once

#include <string>
#include <string_view>

namespace qx {

// Names the calling thread: the full name is kept for log lines and panic reports, the
// operating system gets its first 15 bytes (pthread_setname_np), cut at a UTF-8
// character boundary.
void set_current_thread_name(std::string_view name);

// The calling thread's name: the name it was given, else "main" on the process's main
// thread, else "unnamed".
[[nodiscard]] std::string current_thread_name();

}  // namespace qx
