/*
 * Builds a certificate authority in memory with OpenSSL and issues server certificates signed by
 * it. The constructor makes the self-signed root first, then calls issue() for two ready-made
 * leaves; shared() gives the whole process one instance. Each leaf gets a new key and is returned
 * as PEM text together with that key. Failed checks throw.
 */
#include "qx/testing/test_ca.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace qx::testing {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test CA: ") + what);
    }
}

Pkey new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The context supplies what some values are computed from: "hash" uses the subject's public key,
// "keyid" the issuer's key identifier. The certificate's public key must therefore be set already.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is still freed here; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate with a random serial, valid from an hour ago for two days.
Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clears the top bit to keep the serial within 127 bits: a first byte of 0x9c becomes 0x1c.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Both offsets count from now, so the full span is 49 hours: one back and 48 ahead.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

bool is_ip_literal(const std::string& name) {
    // Sixteen bytes fit an IPv6 address; only the parse result matters.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct TestCa::Keys {
    Pkey key;
    Cert cert;
};

const TestCa& TestCa::shared() {
    // Built on the first call, and only once even when several threads arrive together.
    static const TestCa ca;
    return ca;
}

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
    keys_->key = new_key();
    keys_->cert = new_cert(keys_->key.get(), "Orvandelle Test Root CA");
    X509* root = keys_->cert.get();
    // Issuer equal to subject makes the root self-issued; signing with its own key below completes
    // it.
    X509_set_issuer_name(root, X509_get_subject_name(root));
    add_extension(root, root, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(root, root, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before any leaf is issued, because their authority key identifier is taken from it.
    add_extension(root, root, NID_subject_key_identifier, "hash");
    // Signed last, since the signature covers the extensions.
    check(X509_sign(root, keys_->key.get(), EVP_sha256()) > 0, "root signature");
    root_pem_ = cert_pem(root);
    localhost_ = issue({"localhost", "127.0.0.1", "::1"});
    // Signed by the same root, so a client that trusts the root can object only to the host name.
    wrong_host_ = issue({"wrong.example"});
}

TestCa::~TestCa() = default;

TestCert TestCa::issue(const std::vector<std::string>& names) const {
    check(!names.empty(), "a certificate needs at least one name");
    Pkey key = new_key();
    Cert cert = new_cert(key.get(), names.front());
    X509* root = keys_->cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(root));
    std::string san;
    for (const auto& n : names) {
        if (!san.empty()) {
            san += ',';
        }
        san += (is_ip_literal(n) ? "IP:" : "DNS:") + n;
    }
    add_extension(cert.get(), root, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), root, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), root, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), root, NID_subject_alt_name, san);
    add_extension(cert.get(), root, NID_authority_key_identifier, "keyid:always");
    // Signed with the root's key; the leaf's own key goes only into the returned PEM.
    check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "leaf signature");
    return TestCert{cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace qx::testing
