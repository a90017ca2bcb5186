/*
 * Extracts the status number from the first line of a proxy's reply, with two levels of
 * strictness. proxy_response_status() wants well-formed text and a first word that starts with
 * "HTTP/"; proxy_status_word() takes the second word whatever the first one is. Both yield nothing
 * when that word is missing or is not a number up to 65535.
 */
#include "qx/net/proxy_reply.hpp"

#include <vector>

#include "qx/unicode.hpp"
#include "text.hpp"

namespace qx::net {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view line, std::size_t max_words) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size() && out.size() < max_words) {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        // Trailing whitespace brings start to the end of the line; no empty word is added for it.
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// A decimal number with an optional leading "+" that fits in 16 bits.
std::optional<std::uint16_t> status_number(std::string_view word) {
    // One sign is dropped: "+200" gives 200, while "++200" fails because parse_port() takes digits
    // only.
    if (!word.empty() && word.front() == '+') {
        word.remove_prefix(1);
    }
    return detail::parse_port(word);
}

std::string_view up_to_lf(std::string_view head) {
    const auto lf = head.find('\n');
    return lf == std::string_view::npos ? head : head.substr(0, lf);
}

}  // namespace

std::optional<std::uint16_t> proxy_response_status(std::string_view head) {
    const std::string_view line = up_to_lf(head);
    if (!unicode::is_well_formed(line)) {
        return std::nullopt;
    }
    // Splitting stops after two words: "HTTP/1.1 200 OK" yields "HTTP/1.1" and "200".
    const auto w = words(line, 2);
    if (w.size() < 2 || !w[0].starts_with("HTTP/")) {
        return std::nullopt;
    }
    return status_number(w[1]);
}

std::optional<std::uint16_t> proxy_status_word(std::string_view head) {
    const auto w = words(proxy_first_line(head), 2);
    if (w.size() < 2) {
        return std::nullopt;
    }
    return status_number(w[1]);
}

std::string_view proxy_first_line(std::string_view head) {
    std::string_view line = up_to_lf(head);
    // Strips a single carriage return, the one belonging to the line ending.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace qx::net
