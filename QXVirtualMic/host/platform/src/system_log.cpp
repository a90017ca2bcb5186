/*
 * Formats log lines into a mutex-guarded list in memory, which tests read back as a copy and can
 * clear.
 */
#include "vmhost/system_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "vmhost/control.hpp"

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;  // guarded by g_log_mutex

}  // namespace

extern "C" void sys_log(SysLogLevel level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Output is cut to 1023 characters plus the NUL, so a longer message loses its tail but cannot
  // overrun the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string line = level == kSysLogError ? "error: " : "default: ";
  line += text;
  std::lock_guard lock(g_log_mutex);
  g_log_lines.push_back(std::move(line));
}

namespace vmhost {

std::vector<std::string> LogLines() {
  std::lock_guard lock(g_log_mutex);
  return g_log_lines;
}

void ClearLog() {
  std::lock_guard lock(g_log_mutex);
  g_log_lines.clear();
}

}  // namespace vmhost
