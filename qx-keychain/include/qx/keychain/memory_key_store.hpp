#pragma once

// A KeyStore in process memory: nothing outlives the process. It is the tests' fake
// (with injected failures and a count of reads) and the fallback for callers that keep
// a secret for one run only when there is no Secret Service.
//
//     MemoryKeyStore store;
//     store.fail(MemoryKeyStore::Op::Write, KeychainError::failed("locked"));
//     store.write("svc", "acct", Secret("x"));  // the injected error

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qx/keychain/key_store.hpp"

namespace qx::keychain {

class MemoryKeyStore final : public KeyStore {
public:
    enum class Op : std::uint8_t { Read, Write, Remove };

    [[nodiscard]] bool available() const override;
    [[nodiscard]] std::expected<std::optional<Secret>, KeychainError> read(std::string_view service,
                                                                           std::string_view account) override;
    std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                             const Secret& secret) override;
    std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;

    // Makes every later `op` fail with `error` (none: it succeeds again). Reads and
    // failed reads are still counted.
    void fail(Op op, std::optional<KeychainError> error);
    // Makes the store report itself unreachable: available() is false and every
    // operation fails with KeychainError::unavailable().
    void set_available(bool available);
    // How many reads were asked for, successful or not.
    [[nodiscard]] std::size_t read_count() const;
    // Whether the item exists (without counting as a read).
    [[nodiscard]] bool contains(std::string_view service, std::string_view account) const;

private:
    using Key = std::pair<std::string, std::string>;
    [[nodiscard]] std::optional<KeychainError> failure(Op op) const;  // call with mutex_ held

    mutable std::mutex mutex_;
    std::map<Key, Secret, std::less<>> items_;                     // guarded by mutex_
    std::map<Op, KeychainError> failures_;                         // guarded by mutex_
    bool available_ = true;                                        // guarded by mutex_
    std::size_t reads_ = 0;                                        // guarded by mutex_
};

}  // namespace qx::keychain
