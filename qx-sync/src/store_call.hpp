#pragma once

// One store operation on the blocking pool, its result handed back to the calling
// task. The pool's own failure (the operation threw) reads as an I/O error of the store.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qx/rt/spawn_blocking.hpp"
#include "qx/store/store_error.hpp"

namespace qx::sync::detail {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> store_call(F job) {
    auto done = co_await rt::spawn_blocking(std::move(job));
    if (!done) co_return R(std::unexpected(store::StoreError::io(done.error().message)));
    co_return std::move(*done);
}

}  // namespace qx::sync::detail
