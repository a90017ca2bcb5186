#pragma once

// What the kit can tell of an executor: whether it runs its handlers one at a time.
//
// It can tell only from the executor's type. A strand serialises whatever runs on it,
// however many threads run its context: `asio::strand` over an io_context's own
// executor or over an any_io_executor (the strands a task set, `rt::run_on` and
// `asio::make_strand` make), seen as it is or inside an any_io_executor. An io_context
// run by one thread serialises too, but nothing in Asio says how many threads run a
// context: its concurrency hint only asks (a hint of 1 still lets any number of threads
// call run(), and the application's runtime does so), so the kit cannot tell such a
// context from one that several threads run. A task on a context run by one thread
// therefore runs on a strand over it too (`asio::make_strand(ioc)`), which costs that
// context no more than a lock it never waits for.

#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qx::rt::detail {

// Whether `ex` is one of the strands above.
inline bool is_serialising(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
           ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

// Refuses `ex` unless it serialises its handlers; `who` names the refusing object.
inline void require_serialising(const boost::asio::any_io_executor& ex, const char* who) {
    if (!is_serialising(ex)) {
        throw std::logic_error(std::string(who) +
                               " needs a serialising executor: run the task on a strand "
                               "(a task set's tasks run on one, else asio::make_strand), even on "
                               "an io_context run by one thread");
    }
}

}  // namespace qx::rt::detail
