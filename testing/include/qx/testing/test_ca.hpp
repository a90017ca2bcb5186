#pragma once

// A certificate authority made up at test time, so that TLS tests run against real
// certificate checks without any key material in the source tree:
//
//     const auto& ca = qx::testing::TestCa::shared();
//     client_trusts(ca.root_pem());
//     server_uses(ca.localhost());            // valid for localhost, 127.0.0.1 and ::1
//     server_uses(ca.issue({"api.example.test"}));
//
// Keys are P-256; certificates are valid from an hour ago for two days.

#include <memory>
#include <string>
#include <vector>

namespace qx::testing {

// A leaf certificate and its private key, both PEM.
struct TestCert {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    // The process's one test CA, made on first use. Thread-safe.
    [[nodiscard]] static const TestCa& shared();

    // A fresh CA with its own root key.
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The root certificate (PEM) that clients trust.
    [[nodiscard]] const std::string& root_pem() const { return root_pem_; }

    // A new server certificate signed by the root for these names; a name that reads
    // as an IPv4 or IPv6 address goes in as an IP address, any other as a DNS name.
    [[nodiscard]] TestCert issue(const std::vector<std::string>& names) const;

    // A certificate for "localhost", 127.0.0.1 and ::1.
    [[nodiscard]] const TestCert& localhost() const { return localhost_; }
    // A certificate for "wrong.example" only: a client that checks the host name of a
    // server at 127.0.0.1 or localhost refuses it.
    [[nodiscard]] const TestCert& wrong_host() const { return wrong_host_; }

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;  // the root's key and certificate
    std::string root_pem_;
    TestCert localhost_;
    TestCert wrong_host_;
};

}  // namespace qx::testing
