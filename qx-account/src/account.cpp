/*
 * Keeps the state behind the account handle and coordinates its changes between the windows, the
 * engine and the key store. State changes go through publish or publish_if, which edit under a
 * lock, emit the snapshot to the windows and start a glossary reload when an account appears or
 * disappears. The token and the pending sign-in have their own locks and counters, so work begun
 * for an older value can be recognised and dropped. Clearing the token empties memory at once and
 * deletes the stored copy in the background. Saves and deletions share one queue, while loads
 * bypass it.
 */
#include "qx/account/account.hpp"

#include "account_inner.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "qx/account/token_store.hpp"
#include "qx/account/url_opener.hpp"
#include "qx/account/window_events.hpp"
#include "qx/engine/account_access.hpp"
#include "qx/engine/engine.hpp"
#include "qx/log.hpp"
#include "qx/log_file.hpp"
#include "qx/rt/blocking_exit.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::account {
namespace {

constexpr std::string_view kTarget = "qx_account::account";
constexpr std::string_view kAccountChanged = "account:changed";

// The engine's view of the account: the signed-in user's id.
class AccountUserAccess final : public engine::AccountAccess {
public:
    // Holds its own copy of the handle, so the shared state lives at least as long as this object.
    explicit AccountUserAccess(Account account) : account_(std::move(account)) {}
    [[nodiscard]] std::optional<std::string> user_id() const override { return account_.user_id(); }

private:
    Account account_;
};

}  // namespace


// Only a weak reference is kept, so storing this function in the account does not keep the engine
// alive. The lock is taken when the reload runs: an engine that is gone makes it a no-op, and a
// live one is held until the awaited reload ends.
GlossaryReload engine_glossary_reload(std::weak_ptr<engine::Engine> engine) {
    return [engine = std::move(engine)]() -> boost::asio::awaitable<void> {
        const auto e = engine.lock();
        if (!e) co_return;
        co_await e->reload_glossary();
    };
}

namespace {

// Does nothing when the engine is gone or its session is idle. A failed stop is logged and the
// coroutine still completes normally, so whoever awaits it gets no error. The parameter is taken
// by value because a reference could dangle once the coroutine suspends.
boost::asio::awaitable<void> end_engine_session(std::weak_ptr<engine::Engine> engine) {
    const auto e = engine.lock();
    if (!e || e->snapshot().state.status == engine::SessionStatus::Idle) co_return;
    auto stopped = co_await e->stop_session();
    if (!stopped) {
        log::warn(kTarget, "the live session could not be ended before signing out",
                  {{"error", log::Display{stopped.error().message}}});
    }
}

}  // namespace

LiveSessionEnd engine_live_session_end(std::weak_ptr<engine::Engine> engine) {
    // The coroutine holds its own copy of the reference: the function may go before the
    // stop ends.
    return [engine = std::move(engine)] { return end_engine_session(engine); };
}

// Events and executor are required and throw when null. The key store, the opener and the HTTP
// client may be absent, and their users check for that or pass the null on. The clock is filled in
// before the options are moved into place, which lets clock() dereference it unchecked.
Account::Account(AccountOptions options) : inner_(std::make_shared<Inner>()) {
    if (!options.events) throw std::invalid_argument("account service needs window events");
    if (!options.executor) throw std::invalid_argument("account service needs an executor");
    if (options.clock == nullptr) options.clock = &rt::steady_runtime_clock();
    inner_->config = std::move(options);
    // A strand over the blocking pool runs one job at a time, so a save and a later deletion
    // cannot overlap or swap.
    inner_->key_store_queue = boost::asio::make_strand(rt::blocking_pool());
}

// --- state ------------------------------------------------------------------------

AccountState Account::get_account() const {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->state;
}

// The wrapper returns true every time, so publish_if yields a snapshot and the dereference has a
// value.
AccountState Account::publish(const std::function<void(AccountState&)>& change) const {
    return *publish_if([&](AccountState& s) {
        change(s);
        return true;
    });
}

// Runs the change under both publish_mutex and state_mutex, which are not recursive: the callback
// must not call get_account, user_id or publish. Returning false skips the emit and the reload but
// rolls nothing back, so a declining callback must leave the state untouched.
std::optional<AccountState> Account::publish_if(const std::function<bool(AccountState&)>& change) const {
    AccountState snapshot;
    bool presence_changed = false;
    {
        // Two changes on two threads (a deep-link cancel and a refresh) reach the windows
        // in the order they were made: the later one's snapshot is emitted after the
        // earlier one's, so no window is left on the older state. The state lock itself
        // is released before the emit, so readers never wait for it.
        std::lock_guard in_order(inner_->publish_mutex);
        {
            std::lock_guard lock(inner_->state_mutex);
            // Only presence is compared: none to an account, or an account to none, triggers a
            // reload, while new details for an account already there do not.
            const bool had_account = inner_->state.account.has_value();
            if (!change(inner_->state)) return std::nullopt;
            snapshot = inner_->state;
            presence_changed = had_account != snapshot.account.has_value();
        }
        // A refused emit is only logged; the new state stays in force and is still returned.
        if (auto sent = emit_account_changed(snapshot); !sent) {
            log::warn(kTarget, "emit account state", {{"error", log::Display{sent.error()}}});
        }
    }
    // Reached with the publication locks released. The function is copied out under reload_mutex
    // and started detached, so the publisher does not wait for the reload.
    if (presence_changed) {
        GlossaryReload reload;
        {
            std::lock_guard lock(inner_->reload_mutex);
            reload = inner_->reload;
        }
        if (reload) qx::rt::spawn_detached(inner_->config.executor, std::move(reload));
    }
    return snapshot;
}

std::expected<void, std::string> Account::emit_account_changed(const AccountState& state) const {
    return inner_->config.events->emit(kAccountChanged, to_json_text(state));
}

// Needs both a token and an account; either one missing gives none. The two locks are taken one
// after the other, never nested, so this adds no lock order between them.
std::optional<std::string> Account::user_id() const {
    {
        std::lock_guard lock(inner_->token_mutex);
        if (!inner_->token) return std::nullopt;
    }
    std::lock_guard lock(inner_->state_mutex);
    if (!inner_->state.account) return std::nullopt;
    return inner_->state.account->user_id;
}

std::shared_ptr<engine::AccountAccess> Account::access() const { return std::make_shared<AccountUserAccess>(*this); }

void Account::set_glossary_reload(GlossaryReload reload) const {
    std::lock_guard lock(inner_->reload_mutex);
    inner_->reload = std::move(reload);
}

void Account::set_live_session_end(LiveSessionEnd end) const {
    std::lock_guard lock(inner_->reload_mutex);
    inner_->session_end = std::move(end);
}

std::optional<PendingSignIn> Account::pending() const {
    std::lock_guard lock(inner_->pending_mutex);
    return inner_->pending;
}

// The number rises even when the attempt is cleared. If an attempt was number 4, a cancel makes it
// 5, and an outcome still carrying 4 can be told apart as stale.
void Account::set_pending(std::optional<PendingSignIn> pending) const {
    std::lock_guard lock(inner_->pending_mutex);
    inner_->pending = std::move(pending);
    ++inner_->attempt;
}

std::uint64_t Account::attempt_number() const {
    std::lock_guard lock(inner_->pending_mutex);
    return inner_->attempt;
}

// Testing and removing happen under one lock, so of two callers matching the same attempt only one
// gets it. The attempt number is not raised, so the value written to `number` stays current until
// the next set_pending. On a mismatch `number` is left unwritten. The predicate runs under
// pending_mutex and must not call back into the pending methods.
std::optional<PendingSignIn> Account::take_pending_if(const std::function<bool(const PendingSignIn&)>& matches,
                                                     std::uint64_t* number) const {
    std::lock_guard lock(inner_->pending_mutex);
    if (!inner_->pending || !matches(*inner_->pending)) return std::nullopt;
    if (number != nullptr) *number = inner_->attempt;
    std::optional<PendingSignIn> taken = std::move(inner_->pending);
    // A moved-from optional still counts as holding a value, so it has to be reset explicitly.
    inner_->pending.reset();
    return taken;
}

// --- token --------------------------------------------------------------------------

std::optional<Secret> Account::token() const {
    std::lock_guard lock(inner_->token_mutex);
    return inner_->token;
}

// Returns the generation belonging to this very token, taken under the same lock. Setting an equal
// token or none raises it too.
std::uint64_t Account::set_token(std::optional<Secret> token) const {
    std::lock_guard lock(inner_->token_mutex);
    inner_->token = std::move(token);
    return ++inner_->token_generation;
}

std::uint64_t Account::token_generation() const { return inner_->token_generation.load(); }

// Both values come from one hold of the lock, so the generation belongs to the token returned with
// it.
std::pair<std::optional<Secret>, std::uint64_t> Account::token_with_generation() const {
    std::lock_guard lock(inner_->token_mutex);
    return {inner_->token, inner_->token_generation.load()};
}

void Account::clear_token() const {
    set_token(std::nullopt);
    delete_stored_token_later();
}

// With the token at generation 7, a set_token in between makes it 8; clear_token_if(7) then
// returns false and touches neither memory nor the key store.
bool Account::clear_token_if(std::uint64_t generation) const {
    if (!forget_token_if(generation)) return false;
    delete_stored_token_later();
    return true;
}

bool Account::forget_token_if(std::uint64_t generation) const {
    std::lock_guard lock(inner_->token_mutex);
    if (inner_->token_generation.load() != generation) return false;
    inner_->token.reset();
    ++inner_->token_generation;
    return true;
}

// The closure carries a copy of the handle, so the shared state survives until the deletion ends.
// The result is dropped because delete_token does its own logging.
void Account::delete_stored_token_later() const {
    auto deletion = [self = *this]() -> boost::asio::awaitable<void> { (void)co_await self.delete_token(); };
    qx::rt::spawn_detached(inner_->config.executor, std::move(deletion));
}

// Runs on the plain pool, not the queue, so a load waiting for a password does not hold up saves
// and deletions. A job that could not complete and a store that refused both come back as error
// text, distinct from an empty result.
boost::asio::awaitable<std::expected<std::optional<Secret>, std::string>> Account::load_token() const {
    auto job = [keys = inner_->config.keys] {
        const rt::AbandonAtExit prompt;  // the keyring may wait for its password
        return read_stored_token(keys.get());
    };
    auto loaded = co_await rt::spawn_blocking(std::move(job));
    if (!loaded) co_return std::unexpected(std::move(loaded.error().message));
    co_return std::move(*loaded);
}

// False covers both a job that failed to run and a store that did not accept the token.
boost::asio::awaitable<bool> Account::save_token(Secret token) const {
    auto job = [keys = inner_->config.keys, token = std::move(token)] {
        const rt::AbandonAtExit prompt;
        return save_stored_token(keys.get(), token);
    };
    auto saved = co_await rt::spawn_blocking_on(inner_->key_store_queue, std::move(job));
    co_return saved && *saved;
}

boost::asio::awaitable<TokenRemoval> Account::delete_token() const {
    auto job = [keys = inner_->config.keys] {
        const rt::AbandonAtExit prompt;
        return delete_stored_token(keys.get());
    };
    auto done = co_await rt::spawn_blocking_on(inner_->key_store_queue, std::move(job));
    // Here the job itself failed, so nothing is known about the stored item and it is reported as
    // kept.
    if (!done) {
        log::warn(kTarget, "keychain delete", {{"error", log::Display{done.error().message}}});
        co_return TokenRemoval::failed;
    }
    co_return *done;
}

// --- site and identity ----------------------------------------------------------------

const std::string& Account::site() const { return inner_->config.site; }
const std::string& Account::device_id() const { return inner_->config.device_id; }
rt::RuntimeClock& Account::clock() const { return *inner_->config.clock; }
const boost::asio::any_io_executor& Account::executor() const { return inner_->config.executor; }
const std::optional<net::HttpClient>& Account::client() const { return inner_->config.client; }
WindowEvents& Account::windows() const { return *inner_->config.events; }

log::Throttle& Account::refused_link_lines() const { return inner_->refused_links; }

// A clock before the Unix epoch is clamped: -5 becomes 0.
std::int64_t Account::now_ms() const {
    const std::int64_t ms = inner_->config.clock->unix_ms();
    return ms < 0 ? 0 : ms;
}

void Account::open_in_browser(const std::string& url) const {
    // Starts out as a failure, so a missing opener takes the same logging path as a refused URL.
    std::expected<void, std::string> opened = std::unexpected(std::string("no url opener"));
    if (inner_->config.opener) opened = inner_->config.opener->open_url(url);
    if (!opened) log::warn(kTarget, "open browser", {{"error", log::Display{opened.error()}}});
}

// Only the token's presence is read, and its lock is released before the others are taken. State
// is locked before pending; code that nests these two must keep that order. Doubled braces print
// as single ones.
std::string Account::describe() const {
    bool has_token = false;
    {
        std::lock_guard lock(inner_->token_mutex);
        has_token = inner_->token.has_value();
    }
    std::string state;
    std::string pending;
    {
        std::lock_guard state_lock(inner_->state_mutex);
        std::lock_guard pending_lock(inner_->pending_mutex);
        state = account::describe(inner_->state);
        pending = inner_->pending ? "Some(" + account::describe(*inner_->pending) + ")" : "None";
    }
    return fmt::format("Account {{ inner: Inner {{ site: {}, state: {}, pending: {}, token: {} }} }}",
                       log::quoted(inner_->config.site), state, pending, has_token ? "<redacted>" : "<none>");
}

}  // namespace qx::account
