#pragma once

// The store-backed command pattern: one store call on the blocking pool, its failure
// turned into the application's error, its value written as the reply.

#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qx/app_error.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/store/store_error.hpp"

namespace qx::desktop {

// Runs `job` (returning a StoreResult) once on the blocking pool. A store failure
// becomes its AppError; a job that did not complete is the runtime's "internal" error.
template <class F, class R = std::invoke_result_t<F&>, class T = typename R::value_type>
boost::asio::awaitable<std::expected<T, AppError>> store_job(F job) {
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!*done) co_return std::unexpected(store::to_app_error(done->error()));
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<T, AppError>{};
    } else {
        co_return std::move(**done);
    }
}

// The reply of a finished job: its value as JSON (null for none), or its error.
template <class T>
std::expected<nlohmann::ordered_json, AppError> json_reply(std::expected<T, AppError> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json();
    } else {
        return nlohmann::ordered_json(*result);
    }
}

}  // namespace qx::desktop
