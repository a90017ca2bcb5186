/*
 * Turns the exception that ended a background task into a panic at the given source location.
 */
#include "qx/rt/spawn_detached.hpp"

#include <fmt/core.h>

#include "qx/panic.hpp"

namespace qx::rt::detail {

void panic_if_failed(std::exception_ptr failure, const std::source_location& where) {
    if (!failure) return;
    std::string what;
    // An exception_ptr has to be rethrown before its type and text can be read.
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        what = fmt::format("background task ended by an exception: {}", e.what());
    } catch (...) {
        what = "background task ended by an exception of a type not derived from std::exception";
    }
    qx::panic(what, where);
}

}  // namespace qx::rt::detail
