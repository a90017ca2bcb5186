#pragma once

// Waits for the first ready of several branches and returns its index and result as a
// std::variant (result i at index i).
//
// Each pass first polls the branches without waiting — in fixed order (`biased`) or
// from a start that moves on by one at every call (`fair`) — and returns the first
// ready one. Only when none is ready does it wait for all of them at once; a wake-up
// means "poll again", so a branch that loses takes nothing (a value stays queued) and
// its object stays usable. Every branch wait honours per-operation cancellation; a
// cancelled select throws system_error(operation_aborted).
//
//     auto r = co_await rt::select(rt::fair, rt::on_cancel(token), rt::on_recv(events));
//     switch (r.index()) {
//         case 0: co_return;                                   // cancelled
//         case 1: if (auto& ev = std::get<1>(r)) handle(*ev);  // nullopt: closed
//                 break;
//     }
//
// Branches (each: `result_type`, `poll()` -> optional<result_type>, `wait(token)` an
// async wait void(error_code) that completes when a poll may succeed):
//   on_cancel(token), on_recv(rx), on_room(tx), on_closed(tx), on_changed(watch_rx), on_reply(oneshot_rx),
//   on_join(task_set), on_tick(interval), on_deadline(clock, optional instant),
//   on_sleep(clock, duration).
//
// A branch can be switched off for one call: `only_if(on, branch)` never becomes
// ready while `on` is false (it keeps its place and its result type), so a queue that
// has closed stops winning every later wait:
//
//     auto r = co_await rt::select(rt::biased, rt::on_cancel(token), rt::only_if(audio_open, rt::on_recv(audio)));

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qx/rt/cancellation_token.hpp"

namespace qx::rt {

enum class SelectMode { fair, biased };
inline constexpr SelectMode fair = SelectMode::fair;
inline constexpr SelectMode biased = SelectMode::biased;

template <class B>
concept SelectBranch = requires(B b) {
    typename B::result_type;
    { b.poll() } -> std::same_as<std::optional<typename B::result_type>>;
    b.wait(boost::asio::deferred);
};

// A branch that takes part only while switched on. Switched off, it is never ready and
// its wait lasts until the select is done with it (a never-cancelled token's wait).
template <SelectBranch B>
class SwitchedBranch {
public:
    using result_type = typename B::result_type;
    SwitchedBranch(bool on, B branch) : on_(on), branch_(std::move(branch)) {}
    std::optional<result_type> poll() {
        if (!on_) return std::nullopt;
        return branch_.poll();
    }
    template <class CompletionToken>
    auto wait(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [this](auto handler) {
                if (on_) {
                    branch_.wait(std::move(handler));
                } else {
                    never_.async_wait(std::move(handler));
                }
            },
            token);
    }

private:
    bool on_;
    B branch_;
    CancellationToken never_;
};

template <SelectBranch B>
[[nodiscard]] SwitchedBranch<B> only_if(bool on, B branch) {
    return SwitchedBranch<B>(on, std::move(branch));
}

namespace detail {

// The start of the next fair poll on this thread.
std::size_t next_fair_start();

template <std::size_t I, class Variant, class Tuple>
bool poll_one(Tuple& branches, std::optional<Variant>& out) {
    if (auto r = std::get<I>(branches).poll()) {
        out.emplace(std::in_place_index<I>, std::move(*r));
        return true;
    }
    return false;
}

template <class Variant, class Tuple, std::size_t... I>
std::optional<Variant> poll_from(Tuple& branches, std::size_t start, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    using Poll = bool (*)(Tuple&, std::optional<Variant>&);
    static constexpr std::array<Poll, n> polls{&poll_one<I, Variant, Tuple>...};
    std::optional<Variant> out;
    for (std::size_t k = 0; k < n; ++k) {
        if (polls[(start + k) % n](branches, out)) break;
    }
    return out;
}

template <class Tuple, std::size_t... I>
boost::asio::awaitable<void> wait_any(Tuple& branches, std::index_sequence<I...>) {
    namespace asio = boost::asio;
    // Each wait completes on this coroutine's executor (deferred operations have none).
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(
                      std::get<I>(branches).wait(asio::bind_executor(ex, asio::deferred))...)
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The first wait to complete decides: success means "poll again"; an abort can only
    // come first when the select itself was cancelled.
    const std::size_t first = std::get<0>(result)[0];
    boost::system::error_code ec;
    ((I == first ? (ec = std::get<I + 1>(result), 0) : 0), ...);
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

template <SelectBranch... B>
    requires(sizeof...(B) > 0)
boost::asio::awaitable<std::variant<typename B::result_type...>> select(SelectMode mode, B... branches) {
    using Variant = std::variant<typename B::result_type...>;
    constexpr std::size_t n = sizeof...(B);
    std::tuple<B...> all(std::move(branches)...);
    const std::size_t start = mode == SelectMode::fair ? detail::next_fair_start() % n : 0;
    for (;;) {
        // Take the first ready branch, looking in this call's order.
        if (auto r = detail::poll_from<Variant>(all, start, std::make_index_sequence<n>{})) co_return std::move(*r);
        // None is ready: wait until one may be, then look again.
        co_await detail::wait_any(all, std::make_index_sequence<n>{});
    }
}

}  // namespace qx::rt
