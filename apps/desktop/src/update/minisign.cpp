/*
 * Checks a file against a minisign public key and signature. The two parse functions turn the text
 * forms into fixed-size arrays and refuse other layouts; minisign_verify_file then hashes the
 * file, checks the signature over the hash, and checks a second signature that binds the trusted
 * comment to the first. The comment is returned only when both hold.
 */
#include "qx/desktop/update/minisign.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

#include "qx/base64.hpp"
#include "qx/file_stream.hpp"

namespace qx::desktop {

namespace {

// The lines of a text, each without its CR LF or LF.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // The last line may lack its line feed. Text that ends in one yields no extra empty line.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Does no bounds check: the input must hold at least from + N bytes, which the callers ensure by
// testing the decoded size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t from) {
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

bool sodium_ready() {
    // The static runs sodium_init once, even with several threads; it returns 1 when the library
    // was already set up, hence the test for zero or more.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::expected<MinisignKey, std::string> MinisignKey::parse(std::string_view text) {
    std::string_view b64;
    for (auto line : split_lines(text)) {
        if (line.empty() || line.starts_with("untrusted comment:")) continue;
        if (!b64.empty()) return std::unexpected("public key: more than one key line");
        b64 = line;
    }
    auto raw = base64::decode(b64);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. A text without a key line leaves b64
    // empty and also ends here.
    if (!raw || raw->size() != 42) return std::unexpected("public key: not a minisign key");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("public key: unsupported algorithm");
    MinisignKey key;
    copy_into(key.key_id, *raw, 2);
    copy_into(key.public_key, *raw, 10);
    return key;
}

std::expected<MinisignSignature, std::string> MinisignSignature::parse(std::string_view text) {
    auto lines = split_lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4) return std::unexpected("signature: not four lines");
    if (!lines[0].starts_with("untrusted comment:")) return std::unexpected("signature: no untrusted comment");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return std::unexpected("signature: no trusted comment");
    auto sig = base64::decode(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    if (!sig || sig->size() != 74) return std::unexpected("signature: malformed signature line");
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D') {
        return std::unexpected("signature: only prehashed (ED) signatures are accepted");
    }
    auto global = base64::decode(lines[3]);
    if (!global || global->size() != 64) return std::unexpected("signature: malformed global signature");
    MinisignSignature out;
    copy_into(out.key_id, *sig, 2);
    copy_into(out.signature, *sig, 10);
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(out.global_signature, *global, 0);
    return out;
}

std::expected<std::string, std::string> minisign_verify_file(const std::filesystem::path& file,
                                                            const MinisignSignature& sig, const MinisignKey& key) {
    if (!sodium_ready()) return std::unexpected("signature check unavailable");
    // The id only picks out a mismatched key early with a clearer message; the proof is in the
    // signature checks below.
    if (sig.key_id != key.key_id) return std::unexpected("signature key id does not match the public key");
    qx::InputFile in(file);
    if (!in) return std::unexpected("cannot read the signed file");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // The last read usually falls short and sets the fail state, yet its bytes count, so gcount is
    // hashed before the loop tests the stream: 70000 bytes arrive as 65536 and then 4464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()), n);
    }
    // Reaching the end is normal; only a real read error is refused here, since the hash would
    // then cover part of the file.
    if (in.bad()) return std::unexpected("cannot read the signed file");
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.public_key.data()) != 0) {
        return std::unexpected("signature does not verify");
    }
    // The message is the 64 signature bytes followed directly by the comment without its prefix. A
    // comment taken from another signature therefore fails.
    std::vector<unsigned char> global_msg(sig.signature.begin(), sig.signature.end());
    global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_msg.data(), global_msg.size(),
                                    key.public_key.data()) != 0) {
        return std::unexpected("trusted comment signature does not verify");
    }
    return sig.trusted_comment;
}

}  // namespace qx::desktop
