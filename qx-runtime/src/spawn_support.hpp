#pragma once

#include <exception>
#include <string>

namespace qx::rt::detail {

// The text of an exception ("unknown exception" when not a std::exception).
std::string exception_text(std::exception_ptr error);

}  // namespace qx::rt::detail
