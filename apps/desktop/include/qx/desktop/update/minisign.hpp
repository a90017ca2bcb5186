#pragma once

// Checking minisign signatures (Ed25519 over the BLAKE2b-512 hash of the file, and a
// second Ed25519 signature binding the trusted comment to the first):
//
//     auto key = MinisignKey::parse(key_text);                 // "RW..." or the key file
//     auto sig = MinisignSignature::parse(minisig_text);      // the four-line .minisig
//     auto ok = minisign_verify_file(package, *sig, *key);     // the trusted comment
//
// Only the prehashed form ("ED") is accepted; the legacy form that signs the whole file
// directly is refused. The key id in the signature must be the key's.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qx::desktop {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};

    // The base64 key text, alone or as the two-line public-key file (its comment line
    // is skipped).
    [[nodiscard]] static std::expected<MinisignKey, std::string> parse(std::string_view text);
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};

    // The four lines of a .minisig file: untrusted comment, signature, trusted comment,
    // global signature (line ends LF or CRLF).
    [[nodiscard]] static std::expected<MinisignSignature, std::string> parse(std::string_view text);
};

// Verifies the file's bytes and the trusted comment; the trusted comment when both hold,
// else why not ("signature key id does not match", "signature does not verify", ...).
[[nodiscard]] std::expected<std::string, std::string> minisign_verify_file(const std::filesystem::path& file,
                                                                          const MinisignSignature& sig,
                                                                          const MinisignKey& key);

}  // namespace qx::desktop
