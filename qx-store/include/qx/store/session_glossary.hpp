#pragma once

#include <vector>

#include "qx/model/glossary_term.hpp"

namespace qx::store {

// The order in which a session receives the stored terms: by creation time, oldest
// first (compared as unsigned 64-bit values), ties by id byte by byte. Pure; returns
// copies.
[[nodiscard]] std::vector<GlossaryTerm> session_glossary(const std::vector<GlossaryTerm>& terms);

}  // namespace qx::store
