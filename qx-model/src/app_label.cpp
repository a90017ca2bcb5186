/*
 * Lowercases a name and keeps only its ASCII letters and digits, stopping at kMaxAppLabel
 * characters; a name with none gives "".
 */
#include "qx/model/app_label.hpp"

#include "qx/unicode.hpp"

namespace qx {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string app_label(std::string_view name) {
    std::string out;
    for (char c : unicode::to_lower(name)) {
        if (out.size() == kMaxAppLabel) break;
        if (ascii_alnum(c)) out.push_back(c);
    }
    return out;
}

}  // namespace qx
