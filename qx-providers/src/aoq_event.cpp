/*
 * Renders an AoqEvent as one line of debug text: std::visit picks the overload for the alternative
 * the event holds, and message texts pass through debug_quoted.
 */
#include "qx/providers/aoq_event.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "provider_text.hpp"

namespace qx::providers {

namespace {

struct DebugVisitor {
    // An event without bytes gives "Data([])".
    std::string operator()(const AoqEvent::Data& d) const { return fmt::format("Data([{}])", fmt::join(d.bytes, ", ")); }
    std::string operator()(const AoqEvent::Disconnected& d) const {
        return fmt::format("Disconnected({})", detail::debug_quoted(d.text));
    }
    std::string operator()(const AoqEvent::Error& e) const {
        // Doubled braces are fmt's escape for a literal brace, so code 7 prints as "Error { code:
        // 7, message: ... }".
        return fmt::format("Error {{ code: {}, message: {} }}", e.code, detail::debug_quoted(e.message));
    }
    std::string operator()(const AoqEvent::Warning& w) const {
        return fmt::format("Warning {{ code: {}, message: {} }}", w.code, detail::debug_quoted(w.message));
    }
};

}  // namespace

std::string AoqEvent::debug() const { return std::visit(DebugVisitor{}, value); }

}  // namespace qx::providers
