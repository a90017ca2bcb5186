/*
 * Returns a sorted copy of the glossary terms, by creation time and then by id.
 */
#include "qx/store/session_glossary.hpp"

#include <algorithm>
#include <cstdint>

namespace qx::store {

std::vector<GlossaryTerm> session_glossary(const std::vector<GlossaryTerm>& terms) {
    std::vector<GlossaryTerm> out = terms;
    std::stable_sort(out.begin(), out.end(), [](const GlossaryTerm& a, const GlossaryTerm& b) {
        // Compared as unsigned numbers, so a time below zero would sort after the others.
        const auto ca = static_cast<std::uint64_t>(a.created_at);
        const auto cb = static_cast<std::uint64_t>(b.created_at);
        if (ca != cb) return ca < cb;
        return a.id < b.id;  // std::string compares bytes as unsigned char
    });
    return out;
}

}  // namespace qx::store
