/*
 * Reads one string value from the top dictionary of an XML property list, and uses that to get a
 * bundle's version. The parser makes a single forward pass, keeping a stack of open elements that
 * each gather their own raw text. Entities are decoded only when a top-level key or the sought
 * value closes. Two flags carry the key and value alternation from one element to the next.
 * Malformed input met on the way, a missing key and a value that is not a string all give nullopt.
 */
#include "qx/desktop/vmic/plist_reader.hpp"

#include <cstdint>
#include <vector>

#include "qx/file_stream.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate, which decode_text checks first. The
// lead byte tells the length and each later byte carries six bits: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Character data with its entities decoded; nullopt for an unknown or broken entity.
std::optional<std::string> decode_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        const auto semi = raw.find(';', i);
        // At most 11 characters may stand between the ampersand and the semicolon, so a stray
        // ampersand does not pair with a distant semicolon.
        if (semi == std::string_view::npos || semi - i > 12) return std::nullopt;
        const auto name = raw.substr(i + 1, semi - i - 1);
        i = semi + 1;
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const auto digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return std::nullopt;
            std::uint32_t cp = 0;
            for (char c : digits) {
                std::uint32_t d = 0;
                if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
                else if (hex && c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
                else return std::nullopt;
                cp = cp * (hex ? 16 : 10) + d;
                // Checked after each digit, not once at the end: cp stays at or below 0x10FFFF, so
                // the next multiplication by 16 cannot overflow 32 bits.
                if (cp > 0x10FFFF) return std::nullopt;
            }
            // Zero and the surrogate range are refused, since neither is a character that XML
            // allows.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            append_utf8(out, cp);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// One open element and the character data gathered directly inside it.
struct Open {
    std::string name;
    std::string text;
};

}  // namespace

std::optional<std::string> plist_top_level_string(std::string_view xml, std::string_view key) {
    std::vector<Open> stack;
    // In the top dictionary: the last key read was the sought one, so the next element
    // is its value.
    bool value_next = false;
    bool expect_value = false;  // the top dictionary awaits a value (after any key)
    std::size_t i = 0;
    // True when the innermost open element is the top dictionary. It is asked after a closing
    // element is popped, or while a self-closed one was never pushed, so it then speaks of the
    // element's parent.
    const auto in_top_dict = [&] {
        return stack.size() == 2 && stack[0].name == "plist" && stack[1].name == "dict";
    };
    while (i < xml.size()) {
        if (xml[i] != '<') {
            const auto next = xml.find('<', i);
            const auto raw = xml.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
            if (!stack.empty()) {
                // Text is kept raw and appended, so pieces split by a comment or a CDATA section
                // join into one value before decoding.
                stack.back().text.append(raw);
            } else if (!unicode::trim(raw).empty()) {
                return std::nullopt;  // text outside the root
            }
            if (next == std::string_view::npos) return std::nullopt;  // unterminated document
            i = next;
            continue;
        }
        const auto rest = xml.substr(i);
        if (rest.starts_with("<?")) {
            const auto end = xml.find("?>", i);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 2;
            continue;
        }
        if (rest.starts_with("<!--")) {
            // The search starts after the four opening characters, so their dashes cannot also
            // serve as the end of the comment.
            const auto end = xml.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            const auto end = xml.find("]]>", i + 9);
            if (end == std::string_view::npos || stack.empty()) return std::nullopt;
            // CDATA is literal: its ampersands are escaped so that decoding leaves them.
            std::string& text = stack.back().text;
            for (char c : xml.substr(i + 9, end - i - 9)) {
                if (c == '&') text += "&amp;";
                else text += c;
            }
            i = end + 3;
            continue;
        }
        if (rest.starts_with("<!")) {
            // Declarations such as DOCTYPE are accepted only while no element is open.
            if (!stack.empty()) return std::nullopt;
            const auto end = xml.find('>', i);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 1;
            continue;
        }
        const auto close = xml.find('>', i);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view tag = xml.substr(i + 1, close - i - 1);
        i = close + 1;
        if (tag.starts_with('/')) {
            const auto name = unicode::trim(tag.substr(1));
            // An end tag must name the innermost open element, which keeps the nesting exact.
            if (stack.empty() || stack.back().name != name) return std::nullopt;
            Open done = std::move(stack.back());
            stack.pop_back();
            // Only direct children of the top dictionary count. A key inside a nested dictionary
            // leaves three elements on the stack after its pop, so it is passed over even if its
            // name matches.
            if (in_top_dict()) {
                if (done.name == "key") {
                    if (expect_value) return std::nullopt;  // two keys in a row
                    auto k = decode_text(done.text);
                    if (!k) return std::nullopt;
                    // For the key CFBundleVersion this sets both flags; the string that closes
                    // next is returned at once, and the rest of the document is not parsed. For
                    // another key only expect_value is set, and the next value clears it.
                    value_next = *k == key;
                    expect_value = true;
                } else {
                    if (!expect_value) return std::nullopt;  // a value without its key
                    if (value_next) {
                        if (done.name != "string") return std::nullopt;
                        return decode_text(done.text);
                    }
                    // value_next needs no reset here: it is false on this path, as a sought value
                    // has already returned.
                    expect_value = false;
                }
            }
            if (stack.empty()) return std::nullopt;  // the root ended without the key
            continue;
        }
        bool self_closing = false;
        if (tag.ends_with('/')) {
            self_closing = true;
            tag.remove_suffix(1);
        }
        std::size_t name_end = 0;
        while (name_end < tag.size() && tag[name_end] != ' ' && tag[name_end] != '\t' && tag[name_end] != '\n' &&
               tag[name_end] != '\r')
            ++name_end;
        const std::string name(tag.substr(0, name_end));
        if (name.empty()) return std::nullopt;
        if (stack.empty() && name != "plist") return std::nullopt;
        if (stack.size() == 1 && name != "dict") return std::nullopt;  // the root holds one dictionary
        if (self_closing) {
            if (in_top_dict()) {
                // A self-closed element is never pushed, so the end tag branch will not see it and
                // it must use up the awaited value here. An empty self-closed string under the
                // sought key also gives nullopt.
                if (!expect_value) return std::nullopt;
                if (value_next) return std::nullopt;  // <true/>, <false/>: not a string
                expect_value = false;
            }
            continue;
        }
        // Checked before the push, so the stack never holds more than kMaxPlistDepth elements.
        if (stack.size() >= kMaxPlistDepth) return std::nullopt;
        stack.push_back(Open{name, {}});
    }
    return std::nullopt;
}

std::optional<std::string> bundle_version(const std::filesystem::path& bundle) {
    qx::InputFile in(bundle / "Contents" / "Info.plist");
    if (!in) return std::nullopt;
    // One byte more than the limit is asked for, so a file of exactly kMaxPlistBytes passes while
    // a longer one shows itself by filling the extra byte.
    std::string xml(kMaxPlistBytes + 1, '\0');
    in.read(xml.data(), static_cast<std::streamsize>(xml.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxPlistBytes) return std::nullopt;
    // Drops the unused zero bytes, so the parser sees only what was read.
    xml.resize(got);
    auto value = plist_top_level_string(xml, "CFBundleVersion");
    if (!value) return std::nullopt;
    auto trimmed = std::string(unicode::trim(unicode::to_well_formed(*value)));
    // A blank version counts as none. DriverInstaller::status then reports an installed bundle as
    // "0", which compares below any bundled version with a nonzero component.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace qx::desktop
