#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "db.hpp"
#include "qx/clock.hpp"
#include "qx/store/store.hpp"

namespace qx::store {

struct Store::Impl {
    Impl(db::Connection c, const Clock& clk) : conn(std::move(c)), clock(&clk) {}

    // Wall time in Unix ms, 0 when the clock reads before 1970.
    [[nodiscard]] std::int64_t now_ms() const { return std::max<std::int64_t>(0, clock->unix_ms()); }

    std::mutex mutex;
    db::Connection conn;   // guarded by mutex
    const Clock* clock;
    // Test hook: runs after apply_summary has read the row and released the mutex.
    std::function<void()> after_summary_read;
};

// An unsigned 32-bit column; a value outside the range is a database error.
inline StoreResult<std::uint32_t> read_u32(const db::Statement& st, int col) {
    auto v = st.int64(col);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v < 0 || *v > 0xFFFFFFFFLL) {
        return std::unexpected(StoreError::sqlite(0, "Integer " + std::to_string(*v) + " out of range at index " +
                                                         std::to_string(col)));
    }
    return static_cast<std::uint32_t>(*v);
}

// A time or duration column reported as unsigned: stored values below 1 read as 0.
inline StoreResult<std::uint64_t> read_non_negative(const db::Statement& st, int col) {
    auto v = st.int64(col);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v < 1 ? std::uint64_t{0} : static_cast<std::uint64_t>(*v);
}

// Turns a JSON reader's error text into the store's error.
inline StoreError json_error(std::string text) { return StoreError::serialization(std::move(text)); }

}  // namespace qx::store

// Propagates the error of a StoreResult expression out of the enclosing function.
#define QX_TRY(expr)                                                     \
    do {                                                                 \
        if (auto qx_try_r_ = (expr); !qx_try_r_) {                      \
            return std::unexpected(std::move(qx_try_r_.error()));        \
        }                                                                \
    } while (false)

// Declares `var` from a StoreResult expression, or returns its error.
#define QX_LET(var, expr)                                                \
    auto var##_result_ = (expr);                                         \
    if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
    auto var = std::move(*var##_result_)
