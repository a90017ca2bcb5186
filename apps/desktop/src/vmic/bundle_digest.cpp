/*
 * Reduces a bundle folder to one hex SHA-256 over its sorted relative paths, the kind of each
 * entry, link targets and file contents. The tree is listed first, then sorted, then hashed entry
 * by entry into one running hash. Every variable-length field is preceded by its length. The first
 * error ends the work with a message, so a digest is returned only for a tree that was read in
 * full.
 */
#include "qx/desktop/vmic/bundle_digest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include "qx/file_stream.hpp"
#include "qx/sha256.hpp"

namespace qx::desktop {

namespace fs = std::filesystem;

namespace {

void add_u64(Sha256& h, std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    // Most significant byte first on every host: i = 0 shifts by 56 and i = 7 by 0, so 258 ends in
    // the bytes 1, 2.
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    h.update(b);
}

// A length-prefixed text, so that no two listings run together into the same bytes.
void add_text(Sha256& h, std::string_view s) {
    add_u64(h, s.size());
    h.update(s);
}

}  // namespace

std::expected<std::string, std::string> bundle_digest(const fs::path& bundle) {
    std::error_code ec;
    // symlink_status does not follow links, so a bundle path that is itself a link is refused.
    if (!fs::is_directory(fs::symlink_status(bundle, ec))) return std::unexpected("not a folder: " + bundle.string());
    std::vector<fs::path> entries;
    // Without the follow option, a link to a folder is listed but not entered. A failed step sets
    // ec, which ends the loop and is reported below.
    for (fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        entries.push_back(it->path().lexically_relative(bundle));
    }
    if (ec) return std::unexpected("cannot list " + bundle.string() + ": " + ec.message());
    // Directory iteration has no fixed order; without the sort, equal trees could give different
    // digests.
    std::ranges::sort(entries, [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });

    Sha256 h;
    h.update(std::string_view("qx-bundle-digest 1\n"));
    std::vector<char> buf(1 << 16);
    for (const auto& rel : entries) {
        const auto full = bundle / rel;
        const auto st = fs::symlink_status(full, ec);
        if (ec) return std::unexpected("cannot read " + full.string() + ": " + ec.message());
        add_text(h, rel.generic_string());
        if (fs::is_symlink(st)) {
            const auto target = fs::read_symlink(full, ec);
            if (ec) return std::unexpected("cannot read " + full.string() + ": " + ec.message());
            add_text(h, "link");
            add_text(h, target.generic_string());
        } else if (fs::is_directory(st)) {
            add_text(h, "dir");
        } else if (fs::is_regular_file(st)) {
            const bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
            add_text(h, exec ? "exec" : "file");
            qx::InputFile in(full);
            if (!in) return std::unexpected("cannot read " + full.string());
            const auto size = fs::file_size(full, ec);
            if (ec) return std::unexpected("cannot read " + full.string() + ": " + ec.message());
            // The size is hashed before the contents, so the bytes read are counted and must match
            // it at the end.
            add_u64(h, size);
            std::uint64_t seen = 0;
            while (in) {
                in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                // The last read usually comes up short and fails the stream, yet gcount still
                // gives the bytes to hash.
                const auto n = static_cast<std::size_t>(in.gcount());
                seen += n;
                h.update(std::string_view(buf.data(), n));
            }
            if (seen != size) return std::unexpected("changed while read: " + full.string());
        } else {
            return std::unexpected("not a file, folder or link: " + full.string());
        }
    }
    return to_hex(h.finish());
}

}  // namespace qx::desktop
