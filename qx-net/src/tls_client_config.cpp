/*
 * Builds client contexts that require at least TLS 1.2 and a verified peer, and keeps one result
 * for the whole process. use_process_tls_roots() can choose the roots until the first
 * tls_client_config() call reads them; after that the choice is frozen. An error returned by
 * build() is stored like a success, and later callers get the same error.
 */
#include "qx/net/tls_client_config.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

namespace qx::net {

namespace ssl = boost::asio::ssl;

TlsClientConfig::TlsClientConfig() = default;
TlsClientConfig::~TlsClientConfig() = default;

ssl::context& TlsClientConfig::native() const { return *ctx_; }

TlsClientConfig::Result TlsClientConfig::build(const std::string& root_pem) {
    try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
            return std::unexpected("tls setup: cannot require TLS 1.2");
        }
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        // Given roots are used instead of the system's, not in addition to them.
        if (root_pem.empty()) {
            ctx->set_default_verify_paths();
        } else {
            ctx->add_certificate_authority(boost::asio::buffer(root_pem));
        }
        std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
        // Reached only when every setup step has succeeded, so native() has a context to
        // dereference on any config returned from here.
        config->ctx_ = std::move(ctx);
        return std::shared_ptr<const TlsClientConfig>(std::move(config));
    } catch (const boost::system::system_error& e) {
        return std::unexpected("tls setup: " + e.code().message());
    }
}

namespace {

struct ProcessConfig {
    std::mutex mutex;
    std::string roots;                              // guarded by mutex; empty: the system's
    bool started = false;                           // guarded by mutex; the build has read `roots`
    std::optional<TlsClientConfig::Result> result;  // guarded by mutex; set once
};

ProcessConfig& process_config() {
    static ProcessConfig p;
    return p;
}

}  // namespace

const TlsClientConfig::Result& tls_client_config() {
    static std::once_flag once;
    ProcessConfig& p = process_config();
    std::call_once(once, [&p] {
        std::string roots;
        {
            // Copying the roots and setting started under one lock means no later choice can be
            // accepted and then ignored. The lock is released before the build, so
            // use_process_tls_roots() does not wait for it.
            std::lock_guard lock(p.mutex);
            roots = p.roots;
            p.started = true;
        }
        auto built = TlsClientConfig::build(roots);
        std::lock_guard lock(p.mutex);
        p.result.emplace(std::move(built));
    });
    // Written once inside call_once, which orders it before every return here.
    return *p.result;
}

bool use_process_tls_roots(const std::string& root_pem) {
    ProcessConfig& p = process_config();
    std::lock_guard lock(p.mutex);
    if (p.started) {
        // Once frozen, repeating the same roots still succeeds and different ones are refused.
        // Before that, the last call wins.
        return p.roots == root_pem;
    }
    p.roots = root_pem;
    return true;
}

}  // namespace qx::net
