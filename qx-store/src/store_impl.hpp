#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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

// The refusal to raise a counter at its largest value (`what` names it).
inline StoreError at_largest_value(std::string_view what) {
    return StoreError::sqlite(0, std::string(what) + " is at its largest value and is not raised");
}

// Why a raise of a meeting's header version (guarded by QX_LARGEST_INTEGER) changed no
// row: no such meeting (NotFound, or no error when `missing_is_error` is false), or its
// version is at the largest value.
inline StoreResult<void> header_ver_not_raised(db::Connection& conn, std::string_view meeting_id,
                                               bool missing_is_error) {
    auto st = conn.prepare("SELECT 1 FROM meetings WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, meeting_id);
    auto exists = st->step();
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) return std::unexpected(at_largest_value("the header version of meeting " + std::string(meeting_id)));
    if (missing_is_error) return std::unexpected(StoreError::not_found("meeting " + std::string(meeting_id)));
    return {};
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
