/*
 * Keeps secrets in a map keyed by the pair of service and account. Each method holds `mutex_` for
 * its whole body except `failure`, which read, write and remove call under their lock to learn
 * whether to stop before touching `items_`.
 */
#include "qx/keychain/memory_key_store.hpp"

namespace qx::keychain {

bool MemoryKeyStore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

// Being unavailable wins over an injected error. It takes no lock itself: `mutex_` is not
// recursive and the caller already holds it.
std::optional<KeychainError> MemoryKeyStore::failure(Op op) const {
    if (!available_) return KeychainError::unavailable();
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

std::expected<std::optional<Secret>, KeychainError> MemoryKeyStore::read(std::string_view service,
                                                                         std::string_view account) {
    std::lock_guard lock(mutex_);
    // Must come before the failure check, or refused reads would go uncounted.
    ++reads_;
    // `failure` hands out a copy, so moving from it leaves the injected error in place for the
    // next call.
    if (auto e = failure(Op::Read)) return std::unexpected(std::move(*e));
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return std::optional<Secret>();
    return std::optional<Secret>(it->second);
}

std::expected<void, KeychainError> MemoryKeyStore::write(std::string_view service, std::string_view account,
                                                         const Secret& secret) {
    std::lock_guard lock(mutex_);
    if (auto e = failure(Op::Write)) return std::unexpected(std::move(*e));
    items_.insert_or_assign(Key(service, account), secret);
    return {};
}

std::expected<void, KeychainError> MemoryKeyStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto e = failure(Op::Remove)) return std::unexpected(std::move(*e));
    // Erasing a missing key does nothing, so the call succeeds either way.
    items_.erase(Key(service, account));
    return {};
}

void MemoryKeyStore::fail(Op op, std::optional<KeychainError> error) {
    std::lock_guard lock(mutex_);
    if (error) {
        failures_.insert_or_assign(op, std::move(*error));
    } else {
        failures_.erase(op);
    }
}

void MemoryKeyStore::set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

std::size_t MemoryKeyStore::read_count() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

// Bypasses `failure`, so it still answers while the store is set unavailable or reads are made to
// fail.
bool MemoryKeyStore::contains(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    return items_.find(Key(service, account)) != items_.end();
}

}  // namespace qx::keychain
