#pragma once

#include <source_location>
#include <string_view>

namespace qx {

// Ends the process on a programming fault that leaves no way on: logs the error event
// "panic: panicked at file:line:column:\n<message>" (target "qx_desktop_lib", field
// `thread`), writes the standard report "thread '<name>' panicked at ..." to standard
// error and aborts. Nothing unwinds.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// Installs the panic hook for the life of the process: std::terminate (an uncaught
// exception, a noexcept violation) and the fatal signals SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT log the error event above with the thread's name, then the
// previous terminate handler or the default signal action runs (standard report, the
// process ends). Called by init_logging; calling it again does nothing.
void install_panic_hook();

}  // namespace qx
