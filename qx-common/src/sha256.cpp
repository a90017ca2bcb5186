/*
 * Hashes bytes with SHA-256 through OpenSSL's EVP interface and prints bytes as lowercase hex. A
 * Sha256 owns one EVP context, made ready at construction, fed by update and read out by finish;
 * the static digest and hex run that sequence on a temporary object. An OpenSSL failure ends in
 * panic, so callers get no error value to check.
 */
#include "qx/sha256.hpp"

#include <openssl/evp.h>

#include "qx/panic.hpp"

namespace qx {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void init(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) panic("SHA-256 initialisation failed");
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) panic("out of memory for a SHA-256 context");
    init(ctx_of(ctx_));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1) {
        panic("SHA-256 update failed");
    }
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256::Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_of(ctx_), d.data(), &len) != 1 || len != d.size()) panic("SHA-256 final failed");
    // A finalised context takes no more data until it is initialised again; doing so here lets the
    // same object start a new message.
    init(ctx_of(ctx_));
    return d;
}

Sha256::Digest Sha256::digest(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

Sha256::Digest Sha256::digest(std::string_view bytes) { return digest(as_bytes(bytes)); }
std::string Sha256::hex(std::span<const std::uint8_t> bytes) { return to_hex(digest(bytes)); }
std::string Sha256::hex(std::string_view bytes) { return to_hex(digest(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first: 0xA5 gives 'a', then '5'.
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0x0F]);
    }
    return s;
}

}  // namespace qx
