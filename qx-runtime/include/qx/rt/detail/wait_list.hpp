#pragma once

// The one waiting mechanism under every object of the kit. An object keeps its state
// under its own mutex and parks coroutines in a WaitList guarded by the same mutex;
// `async_wait_until` checks a readiness predicate under that mutex and parks only
// when it is false, so a wake-up cannot be lost between the check and the park.
// A wake-up only says "look again": the waiter re-checks the state itself, which keeps
// every wait cancellation-safe (a cancelled wait took nothing and left no trace).
//
// Completions are posted to the waiting handler's own executor, never run inline, so a
// sender on an audio or pool thread never runs a coroutine. Two exceptions run no
// coroutine on the waker's stack: a handler that only notes a wake-up (`RunsInPlace`,
// a selector's branch wait) runs in place when it succeeds, and a waker that runs at
// the top of a handler on the waiter's own executor may resume the waiter there
// (`TakenWaiters::resume_here`), which saves the hop through the executor's queue.
//
// A parked waiter belongs to its executor's execution context as much as a pending
// timer does: when the context shuts down (an io_context being destroyed, at the end of
// a test or of the application), every waiter parked for it gives up its handler there,
// which destroys the waiting coroutine as the context destroys its own pending
// operations. The waiter's node stays in its list; a later wake-up (a sender outliving
// the context) or the list's end just frees it, and nothing is posted to the dead
// context. This also breaks the cycles of coroutines parked on objects they own.
// A waker that has taken a waiter out of the context's sight and still acts on the
// context outside the lock (runs its handler in place, which may take a selector's
// parked call and post it; drops its work guard) keeps the shutdown waiting until it is
// done, so that what it posts is destroyed by the context's shutdown, on the thread
// that shuts it down, and nothing it touches is freed under it.

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

namespace qx::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class ParkedRegistry;
struct ParkedSet;

// One parked wait. Owned by the WaitList while parked; whoever takes it out of the
// list completes or discards it exactly once (which frees it). Its executor's context
// may orphan it first (see ParkedRegistry): the handler is then gone, and the node is
// freed by whichever of the two finishes last.
class WaiterBase {
public:
    // How a completion reaches the handler.
    enum class Delivery : std::uint8_t {
        post,      // through the handler's executor's queue
        resume,    // through asio::dispatch: at once when the caller runs on that executor
    };

    virtual ~WaiterBase() = default;
    // Completes the waiter with `ec` and frees it; an orphaned waiter is only freed. A
    // `RunsInPlace` handler that succeeds runs here and now; any other handler goes to
    // its executor as `delivery` says.
    void complete(error_code ec, Delivery delivery = Delivery::post);
    // Frees the waiter without running its handler.
    void discard();

    std::uint64_t id = next_id();
    std::int64_t key = 0;  // free for the owner (the virtual clock keeps deadlines here)
    WaiterBase* prev = nullptr;
    WaiterBase* next = nullptr;

protected:
    // Posts the handler's completion (with the registry's lock held, so that the
    // context cannot shut down meanwhile).
    virtual void post(error_code ec) = 0;
    // Whether the handler may run on the waker's stack when it succeeds.
    [[nodiscard]] virtual bool runs_in_place() const noexcept { return false; }
    // Runs the handler here (RunsInPlace) or dispatches it to its executor (resume),
    // without any lock held: the waiter is out of every list and belongs to the caller.
    // By default it is posted.
    virtual void run_unlocked(error_code ec) { post(ec); }
    // Destroys the handler and its work guard (the context is shutting down).
    virtual void release() = 0;
    void enrol(std::shared_ptr<ParkedSet> registry);

private:
    friend class ParkedRegistry;
    friend struct ParkedSet;
    template <class>
    friend class ParkingSpot;
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> counter{1};
        return counter.fetch_add(1, std::memory_order_relaxed);
    }
    // The node is freed when both the context and the list are done with it.
    void drop_reference() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    std::shared_ptr<ParkedSet> registry_;  // outlives the context, so an orphan can still look
    WaiterBase* registry_prev_ = nullptr;  // guarded by registry_->mutex
    WaiterBase* registry_next_ = nullptr;  // guarded by registry_->mutex
    bool orphaned_ = false;                // guarded by registry_->mutex
    std::atomic<int> references_{2};       // used once orphaned: the context's and the list's
};

// The waiters parked for one execution context. Shared by the context's registry and
// the waiters, so that a waiter woken after the context is gone can still find out
// that it was orphaned.
struct ParkedSet {
    std::mutex mutex;
    WaiterBase* head = nullptr;  // guarded by mutex

    // Wakers acting on the context outside the lock, with a waiter they have taken out
    // (see the top of this file): counted up under mutex, down without it.
    std::atomic<std::size_t> acting{0};
    std::atomic<bool> draining{false};  // the context's shutdown waits for them
    std::condition_variable drained;

    // With mutex held: a waker takes a waiter out to act on it outside the lock.
    void act() { acting.fetch_add(1, std::memory_order_relaxed); }
    // Without the lock: that waker is done with the context.
    void acted() {
        if (acting.fetch_sub(1) == 1 && draining.load()) {
            std::lock_guard lock(mutex);  // the shutdown is checking or waiting: not between
            drained.notify_all();
        }
    }
    // The shutdown's wait (with `lock` on mutex) until no waker acts: those it waits for
    // run to their end, and a waker that comes meanwhile is waited for too (there are
    // no more than the waiters parked, as nothing runs on the context to park others).
    void drain(std::unique_lock<std::mutex>& lock) {
        draining.store(true);
        drained.wait(lock, [this] { return acting.load() == 0; });
    }

    void add(WaiterBase* w) {
        std::lock_guard lock(mutex);
        w->registry_prev_ = nullptr;
        w->registry_next_ = head;
        if (head != nullptr) head->registry_prev_ = w;
        head = w;
    }
    void unlink(WaiterBase* w) {  // with mutex held
        (w->registry_prev_ != nullptr ? w->registry_prev_->registry_next_ : head) = w->registry_next_;
        if (w->registry_next_ != nullptr) w->registry_next_->registry_prev_ = w->registry_prev_;
        w->registry_prev_ = w->registry_next_ = nullptr;
    }
};

// The context's service behind ParkedSet. When the context shuts down, it orphans its
// waiters: each loses its handler (destroying the waiting coroutine) and its work
// guard, while the context and its executors still exist.
//
// Its shutdown comes before the strands': a context shuts its services down newest
// first, so the registry makes sure the strands' service exists before it does. A waker
// that the shutdown waits for (see drain) may still post to a task's strand: the strand
// must then queue what it is given, for the context to destroy on the thread that shuts
// it down. A strand already shut down would destroy it at once, on the waker's thread
// and under the registry's lock, and a coroutine frame destroyed there that touches a
// waiter of this context would wait for that lock forever.
class ParkedRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& context) : asio::execution_context::service(context) {
        // Made (unless it exists) while this service is being made, so that it is older.
        (void)asio::use_service<asio::detail::strand_executor_service>(context);
    }

    // The set of the context that `executor` runs on.
    template <class Executor>
    static std::shared_ptr<ParkedSet> of(const Executor& executor) {
        return asio::use_service<ParkedRegistry>(asio::query(executor, asio::execution::context)).set_;
    }

private:
    void shutdown() override {
        std::vector<WaiterBase*> orphans;
        {
            std::unique_lock lock(set_->mutex);
            set_->drain(lock);
            while (set_->head != nullptr) {
                WaiterBase* w = set_->head;
                set_->unlink(w);
                w->orphaned_ = true;
                orphans.push_back(w);
            }
        }
        // Destroying a handler destroys its coroutine, whose locals may wake other
        // waiters: done without the lock.
        for (WaiterBase* w : orphans) {
            w->release();
            w->drop_reference();
        }
    }

    std::shared_ptr<ParkedSet> set_ = std::make_shared<ParkedSet>();
};

inline void WaiterBase::enrol(std::shared_ptr<ParkedSet> registry) {
    registry_ = std::move(registry);
    registry_->add(this);
}

inline void WaiterBase::complete(error_code ec, Delivery delivery) {
    bool unlocked = false;
    {
        std::lock_guard lock(registry_->mutex);
        if (!orphaned_) {
            registry_->unlink(this);
            // A handler run or dispatched here may park again on this context, which
            // takes the registry's lock: that happens after the lock is released, while
            // the context's shutdown, if it comes, waits for this waker (act, acted).
            unlocked = (!ec && runs_in_place()) || delivery == Delivery::resume;
            if (unlocked) {
                registry_->act();
            } else {
                post(ec);  // moves the handler out; the node is freed below
            }
            orphaned_ = true;
            references_.store(1, std::memory_order_relaxed);
        }
    }
    if (unlocked) {
        run_unlocked(ec);
        registry_->acted();
    }
    drop_reference();
}

inline void WaiterBase::discard() {
    bool release_here = false;
    {
        std::lock_guard lock(registry_->mutex);
        if (!orphaned_) {
            registry_->unlink(this);
            registry_->act();
            orphaned_ = true;
            references_.store(1, std::memory_order_relaxed);
            release_here = true;
        }
    }
    if (release_here) {
        release();  // the context is alive: its handler goes normally
        registry_->acted();
    }
    drop_reference();
}

// A chain of waiters taken out of a list, completed after the owner's mutex is released.
class TakenWaiters {
public:
    TakenWaiters() = default;
    explicit TakenWaiters(WaiterBase* head) : head_(head) {}
    TakenWaiters(TakenWaiters&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
    TakenWaiters& operator=(TakenWaiters&& o) noexcept {
        std::swap(head_, o.head_);
        return *this;
    }
    TakenWaiters(const TakenWaiters&) = delete;
    TakenWaiters& operator=(const TakenWaiters&) = delete;
    // Completes the waiters still held with success.
    ~TakenWaiters() { complete({}); }

    void append(WaiterBase* w) {
        w->prev = nullptr;
        w->next = head_;
        head_ = w;
    }
    // Completes every waiter with `ec` (call with no lock held).
    void complete(error_code ec) {
        while (head_ != nullptr) {
            WaiterBase* w = std::exchange(head_, head_->next);
            w->complete(ec);
        }
    }
    // Completes every waiter with success, resuming each at once when the caller runs at
    // the top of a handler on the waiter's executor (else through its queue). Only for
    // such a caller: the waiter's coroutine runs on this stack.
    void resume_here() {
        while (head_ != nullptr) {
            WaiterBase* w = std::exchange(head_, head_->next);
            w->complete({}, WaiterBase::Delivery::resume);
        }
    }

private:
    WaiterBase* head_ = nullptr;
};

// An intrusive FIFO list of parked waiters. Not synchronised: the owner's mutex guards it.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Waiters still parked when the owner goes away are destroyed without running.
    ~WaitList() {
        while (head_ != nullptr) {
            WaiterBase* w = head_;
            unlink(w);
            w->discard();
        }
    }

    [[nodiscard]] std::size_t size() const {
        std::size_t n = 0;
        for (const WaiterBase* w = head_; w != nullptr; w = w->next) ++n;
        return n;
    }

    [[nodiscard]] bool empty() const { return head_ == nullptr; }

    void push(WaiterBase* w) {
        w->next = nullptr;
        w->prev = tail_;
        if (tail_ != nullptr) {
            tail_->next = w;
        } else {
            head_ = w;
        }
        tail_ = w;
    }

    // Takes the waiter with this id out; nullptr when it is no longer parked.
    WaiterBase* remove(std::uint64_t id) {
        for (WaiterBase* w = head_; w != nullptr; w = w->next) {
            if (w->id == id) {
                unlink(w);
                return w;
            }
        }
        return nullptr;
    }

    // Takes every waiter out.
    [[nodiscard]] TakenWaiters take_all() {
        TakenWaiters taken;
        while (head_ != nullptr) {
            WaiterBase* w = head_;
            unlink(w);
            taken.append(w);
        }
        return taken;
    }

    // Takes out the waiters whose key is at most `limit`.
    [[nodiscard]] TakenWaiters take_due(std::int64_t limit) {
        TakenWaiters taken;
        for (WaiterBase* w = head_; w != nullptr;) {
            WaiterBase* next = w->next;
            if (w->key <= limit) {
                unlink(w);
                taken.append(w);
            }
            w = next;
        }
        return taken;
    }

    // The smallest key of the parked waiters; false when none is parked.
    bool min_key(std::int64_t& out) const {
        bool any = false;
        for (const WaiterBase* w = head_; w != nullptr; w = w->next) {
            if (!any || w->key < out) out = w->key;
            any = true;
        }
        return any;
    }

private:
    void unlink(WaiterBase* w) {
        (w->prev != nullptr ? w->prev->next : head_) = w->next;
        (w->next != nullptr ? w->next->prev : tail_) = w->prev;
        w->prev = w->next = nullptr;
    }

    WaiterBase* head_ = nullptr;
    WaiterBase* tail_ = nullptr;
};

// Runs `h(ec)` on h's associated executor. The waiter's canceller may stay in h's
// cancellation slot: it finds nothing to remove once the waiter is gone (CancelParked),
// and the slot's owner clears it when it starts its next wait (an awaitable does as it
// resumes, a selector under its own lock).
template <class Handler>
void post_completion(Handler&& h, error_code ec) {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::forward<Handler>(h), ec]() mutable { std::move(h)(ec); });
}

// A handler that only notes a wake-up and resumes nothing itself: `wake_in_place(ec)`
// may run on the waker's stack, on any thread, with no lock of the waker held.
template <class Handler>
concept RunsInPlace = requires(Handler& h, error_code ec) { h.wake_in_place(ec); };

// A handler that knows the parked set of its executor's context (looked up once by its
// owner), which spares the waiter the look-up among the context's services.
template <class Handler>
concept KnowsParkedSet = requires(const Handler& h) {
    { h.parked_set() } -> std::convertible_to<std::shared_ptr<ParkedSet>>;
};

// A parked handler. Like a pending Asio timer, it counts as outstanding work of its
// executor while parked, so io_context::run() does not return under a waiting task.
// `set`, when given, is the parked set of the handler's executor's context.
template <class Handler>
class Waiter final : public WaiterBase {
public:
    explicit Waiter(Handler h, std::shared_ptr<ParkedSet> set = nullptr)
        : handler_(std::move(h)), work_(asio::make_work_guard(*handler_)) {
        if constexpr (KnowsParkedSet<Handler>) {
            if (!set) set = handler_->parked_set();
        }
        enrol(set ? std::move(set) : ParkedRegistry::of(work_->get_executor()));
    }

private:
    void post(error_code ec) override {
        Handler h = std::move(*handler_);
        handler_.reset();
        post_completion(std::move(h), ec);
        work_.reset();
    }
    [[nodiscard]] bool runs_in_place() const noexcept override { return RunsInPlace<Handler>; }
    void run_unlocked(error_code ec) override {
        Handler h = std::move(*handler_);
        handler_.reset();
        if constexpr (RunsInPlace<Handler>) {
            if (!ec) {
                h.wake_in_place(ec);
                work_.reset();
                return;
            }
        }
        auto ex = asio::get_associated_executor(h);
        asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        work_.reset();
    }
    void release() override {
        handler_.reset();
        work_.reset();
    }

    std::optional<Handler> handler_;
    std::optional<decltype(asio::make_work_guard(std::declval<Handler&>()))> work_;
};

// A place where one waiter at a time parks, kept by its owner from wait to wait (a
// selector's call parks there on every wait). It joins its context's parked set at its
// first wait and stays there for its whole life, so that a wait costs neither an
// allocation nor the set's lock; the context's shutdown still destroys the handler
// parked there, as it destroys a Waiter's. `mutex` is the owner's: it guards the parked
// handler and whatever state of the owner decides when to park and when to wake. The
// owner parks and runs its handling on one serialising executor (a selector on its
// task's strand); a waker on another thread only takes the handler out under `mutex`
// and hands it over through `deliver` or `post_unless_gone`.
template <class Handler>
class ParkingSpot final : public WaiterBase {
public:
    ParkingSpot() = default;
    ParkingSpot(const ParkingSpot&) = delete;
    ParkingSpot& operator=(const ParkingSpot&) = delete;

    std::mutex mutex;

    // Joins `set` unless it has already joined one. Called without `mutex` held.
    void join(std::shared_ptr<ParkedSet> set) {
        if (registry_ == nullptr) enrol(std::move(set));
    }
    // Parks `h` (with `mutex` held). A handler already parked is never replaced, which
    // would destroy the coroutine waiting there: parking a second is refused with
    // std::logic_error (the owner refuses a second waiter before it gets here).
    void park(Handler h) {
        if (handler_) throw std::logic_error("a second waiter parked where one already waits");
        handler_.emplace(std::move(h));
    }
    // Whether a handler is parked (with `mutex` held).
    [[nodiscard]] bool parked() const noexcept { return handler_.has_value(); }
    // Takes the parked handler out (with `mutex` held); nullopt when none is parked.
    [[nodiscard]] std::optional<Handler> take() {
        if (!handler_) return std::nullopt;
        std::optional<Handler> h(std::move(*handler_));
        handler_.reset();
        return h;
    }
    // Takes the parked handler out under `mutex`.
    [[nodiscard]] std::optional<Handler> take_locked() {
        std::lock_guard lock(mutex);
        return take();
    }
    // Posts `h` (taken out of this spot) to its executor with `ec`, unless the context
    // has shut down meanwhile (then `h` is destroyed). For a waker that may run on any
    // thread, with no lock held.
    void deliver(Handler h, error_code ec) {
        auto ex = asio::get_associated_executor(h);
        post_unless_gone(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    // Posts `f` to `ex` (an executor of the spot's context), unless the context has shut
    // down meanwhile (then `f` is destroyed, after the lock is released). For a waker
    // that may run on any thread, with no lock held.
    template <class Executor, class F>
    void post_unless_gone(const Executor& ex, F f) {
        std::optional<F> dead;
        std::lock_guard lock(registry_->mutex);
        if (orphaned_) {
            dead.emplace(std::move(f));
        } else {
            asio::post(ex, std::move(f));
        }
    }
    // The owner's end: leaves the parked set; the spot is freed once the context's
    // shutdown, when it is running, is done with it too.
    void destroy() {
        if (registry_ == nullptr) {
            delete this;
            return;
        }
        {
            std::lock_guard lock(registry_->mutex);
            if (!orphaned_) {
                registry_->unlink(this);
                orphaned_ = true;
                references_.store(1, std::memory_order_relaxed);
            }
        }
        drop_reference();
    }

private:
    ~ParkingSpot() override = default;
    void post(error_code) override {}  // never called: the spot is completed through take()
    // The context shuts down: the parked handler, if any, is destroyed (and with it the
    // waiting coroutine), without the lock held.
    void release() override { (void)take_locked(); }

    std::optional<Handler> handler_;  // guarded by mutex
};

// Removes a parked waiter when its operation is cancelled. Holds the owner alive and
// looks the waiter up by id, so a waiter already woken is left alone.
template <class Mutex>
struct CancelParked {
    std::shared_ptr<const void> owner;
    Mutex* mutex;
    WaitList* list;
    std::uint64_t id;

    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        WaiterBase* w = nullptr;
        {
            std::lock_guard lock(*mutex);
            w = list->remove(id);
        }
        if (w != nullptr) w->complete(asio::error::operation_aborted);
    }
};

struct InitWaitUntil {
    template <class Handler, class Mutex, class Ready>
    void operator()(Handler&& handler, std::shared_ptr<const void> owner, Mutex* mutex, WaitList* list,
                    Ready ready, std::int64_t key, std::shared_ptr<ParkedSet> set) const {
        using H = std::decay_t<Handler>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(*mutex);
        if (ready()) {
            lock.unlock();
            if constexpr (RunsInPlace<H>) {
                handler.wake_in_place(error_code{});  // only notes the wake-up
            } else {
                post_completion(std::forward<Handler>(handler), error_code{});
            }
            return;
        }
        auto* w = new Waiter<H>(std::forward<Handler>(handler), std::move(set));
        w->key = key;
        const std::uint64_t id = w->id;
        list->push(w);
        if (slot.is_connected()) {
            slot.template emplace<CancelParked<Mutex>>(CancelParked<Mutex>{std::move(owner), mutex, list, id});
        }
    }
};

// Completes with success at once when `ready()` holds (checked under `mutex`), else at
// the first wake-up of `list` after parking; the caller then looks at the state again.
// Completes with operation_aborted when the operation is cancelled (any cancellation
// type), leaving nothing behind. `owner` keeps `mutex` and `list` alive meanwhile.
// `set`, when given, is the parked set of the waiting handler's executor's context.
template <class Mutex, class Ready, class CompletionToken>
auto async_wait_until(std::shared_ptr<const void> owner, Mutex& mutex, WaitList& list, Ready ready,
                      CompletionToken&& token, std::int64_t key = 0, std::shared_ptr<ParkedSet> set = nullptr) {
    return asio::async_initiate<CompletionToken, void(error_code)>(InitWaitUntil{}, token, std::move(owner),
                                                                   &mutex, &list, std::move(ready), key,
                                                                   std::move(set));
}

}  // namespace qx::rt::detail
