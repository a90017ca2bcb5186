/*
 * Finds, downloads and installs updates through a facility and publishes each change of state. A
 * check, run by the loop or by hand, asks the endpoint and starts a detached download; the
 * finished package waits in pending_ until an install takes it out. check_lock_ is held from the
 * start of a check to the end of the download it started, so checks and downloads do not overlap.
 * The state and the pending package have a mutex each, and state changes go through change(),
 * which emits a copy. A refused version is recorded so that later checks can skip it or try it
 * again.
 */
#include "qx/desktop/update/updater.hpp"

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/sha256.hpp"
#include "qx/unicode.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::desktop {

namespace asio = boost::asio;
using boost::asio::awaitable;

namespace {

constexpr const char* kTarget = "qx_desktop_lib::updater";

AppError endpoint_error(std::string_view why) { return AppError{"update.failed", "update endpoint: " + std::string(why)}; }

// Letters, digits and hyphens, 1 to 16 characters: "en-US" passes, "en_US" does not. A word that
// fails is left out of the check URL and is not an error.
bool is_locale_word(const std::string& s) {
    if (s.empty() || s.size() > 16) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Best effort: an empty path means there is nothing to remove, and a failed removal is ignored.
void discard_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!file.empty()) std::filesystem::remove(file, ec);
}

// A check that offers nothing to download: none found, or the version found is
// skipped (`skipped` says which and why).
void mark_up_to_date(UpdateState& s, std::uint64_t checked_ms, std::optional<SkippedVersion> skipped) {
    s.status = UpdateStatus::UpToDate;
    s.available.reset();
    s.progress.reset();
    s.last_checked_ms = checked_ms;
    s.skipped = std::move(skipped);
    s.tried_again.reset();
}

}  // namespace

// The environment value wins when it is well-formed text and not blank after trimming; otherwise
// the server's own path is used. With neither there is no endpoint, and the Updater then reports
// itself as not enabled.
std::optional<std::string> updater_endpoint(const char* env_value, std::optional<std::string_view> server_base) {
    if (env_value != nullptr && unicode::is_well_formed(env_value)) {
        const auto trimmed = unicode::trim(env_value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (server_base) return std::string(*server_base) + "/api/v1/app/update";
    return std::nullopt;
}

std::string update_device_id(std::string_view hardware_id) {
    // An empty id stays empty rather than becoming the hash of the bare prefix, which would be the
    // same on each such machine; build_check_url then sends no device parameter.
    if (hardware_id.empty()) return {};
    const auto digest = Sha256::digest("update|" + std::string(hardware_id));
    // The first 16 bytes of the digest give 32 hex digits.
    return to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

// Puts the marker parameters first and the endpoint's own query, device and locale after them. An
// endpoint ending in "/u?ch=beta" with device "ab" and language "en" ends in
// "/u?target={{target}}&arch={{arch}}&version={{current_version}}&ch=beta&device=ab&locale=en".
std::expected<std::string, AppError> build_check_url(std::string_view endpoint, std::string_view device_id,
                                                    const std::optional<std::string>& ui_language) {
    auto parsed = boost::urls::parse_uri(endpoint);
    if (!parsed) return std::unexpected(endpoint_error(parsed.error().message()));
    boost::urls::url u = *parsed;
    const boost::urls::encoding_opts form{true, false, false};  // spaces as "+"
    if (!device_id.empty()) u.params(form).append({"device", device_id});
    if (ui_language && is_locale_word(*ui_language)) u.params(form).append({"locale", *ui_language});
    const std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
    // The query is saved above and the fragment dropped, because the text added next must follow
    // the path directly; after a "#" it would be part of the fragment. The markers are joined as
    // plain text since braces are not valid in a parsed URL.
    u.remove_query();
    u.remove_fragment();
    std::string check = std::string(u.buffer()) + "?target={{target}}&arch={{arch}}&version={{current_version}}";
    if (!query.empty()) check += "&" + query;
    // The markers are filled in by the facility; the rest must still be a URL.
    std::string probe = check;
    for (std::string_view marker : {"{{target}}", "{{arch}}", "{{current_version}}"}) {
        // find() cannot miss here: the three markers were put into the string just above.
        probe.replace(probe.find(marker), marker.size(), "x");
    }
    if (auto again = boost::urls::parse_uri(probe); !again) return std::unexpected(endpoint_error(again.error().message()));
    return check;
}

AppError update_error_code(const FacilityError& e) {
    switch (e.kind) {
    case FacilityError::Kind::network: return AppError{"update.network", e.message};
    case FacilityError::Kind::layout: return AppError{"update.unsupported_layout", e.message};
    case FacilityError::Kind::invalid: return AppError{"update.invalid", e.message};
    // Leaves the switch for the general code below, which also serves a kind that has no case.
    case FacilityError::Kind::failed: break;
    }
    return AppError{"update.failed", e.message};
}

// Gives the percentage only when it is at least kProgressStep above the last one published, so
// that small chunks do not each cause an event. For 50 of 200 bytes it is 25, returned when
// last_published plus the step is 25 or less. With an unknown or zero total nothing is returned,
// and the progress stays at the 0 set when the download began.
std::optional<std::uint8_t> progress_to_publish(std::uint64_t received, std::optional<std::uint64_t> total,
                                                std::uint8_t last_published) {
    if (!total || *total == 0) return std::nullopt;
    // The product is taken in 128 bits because received * 100 could overflow 64. The cap covers
    // more bytes arriving than were announced: 250 of 200 gives 100, not 125.
    const auto pct = static_cast<unsigned>(
        std::min<unsigned __int128>(static_cast<unsigned __int128>(received) * 100 / *total, 100));
    const unsigned threshold = std::min(255u, static_cast<unsigned>(last_published) + kProgressStep);
    if (pct < threshold) return std::nullopt;
    return static_cast<std::uint8_t>(pct);
}

std::shared_ptr<Updater> Updater::create(UpdaterOptions options) { return std::make_shared<Updater>(std::move(options)); }

// The clock is chosen from options_, since the parameter has already been moved from. This relies
// on options_ being declared before clock_ in the class.
Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : rt::steady_runtime_clock()) {
    state_.current_version = options_.current_version;
    state_.enabled = options_.endpoint.has_value();
}

UpdateState Updater::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool Updater::has_pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.has_value();
}

// Runs fn on the state under the lock and emits the copy after releasing it, so the emit callback
// can call state() without waiting on a lock its own thread holds.
template <class Fn>
UpdateState Updater::change(Fn&& fn) {
    UpdateState copy;
    {
        std::lock_guard lock(state_mutex_);
        std::forward<Fn>(fn)(state_);
        copy = state_;
    }
    emit(copy);
    return copy;
}

// An error returned by the callback and an exception thrown from it both end as a warning: the
// state has already changed, and a failed notice must not stop a check or a download.
void Updater::emit(const UpdateState& copy) {
    if (!options_.emit) return;
    std::expected<void, std::string> sent;
    try {
        sent = options_.emit("update:state", json::dump(nlohmann::ordered_json(copy)));
    } catch (const std::exception& e) {
        sent = std::unexpected(std::string(e.what()));
    }
    if (!sent) log::warn(kTarget, "emit update state", {{"error", log::Display{sent.error()}}});
}

std::uint64_t Updater::now_unix_ms() const {
    const auto ms = clock_.unix_ms();
    // A clock before 1970 counts as 0; the cast alone would turn -1 into the largest 64-bit value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Empties the slot in the same locked step, so of two installs started together just one gets the
// package. The caller then owns the file, which run_install removes.
std::optional<Updater::PendingUpdate> Updater::take_pending() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_, std::nullopt);
}

void Updater::set_pending(std::optional<PendingUpdate> next) {
    std::filesystem::path stale;
    {
        std::lock_guard lock(pending_mutex_);
        auto old = std::exchange(pending_, std::move(next));
        // The old file goes only if nothing refers to it any more: when the new package has the
        // same path, removing it would delete the download just made. The removal itself waits
        // until the lock is released.
        if (old && (!pending_ || pending_->package.file != old->package.file)) stale = old->package.file;
    }
    discard_file(stale);
}

void Updater::start_loop(asio::any_io_executor ex) {
    if (!options_.endpoint) {
        log::info(kTarget, "updates are off in this build (set QX_UPDATE_ENDPOINT to test)");
        return;
    }
    // self is a parameter and not a capture, so it lives in the coroutine's frame and keeps the
    // Updater alive; a capture would be gone with the lambda when start_loop returns.
    // shared_from_this needs an Updater owned by a shared_ptr, as create() makes it.
    auto task = [](std::shared_ptr<Updater> self) -> awaitable<void> { co_await self->loop(); };
    auto self = shared_from_this();
    qx::rt::spawn_detached(ex, task(std::move(self)));
}

awaitable<void> Updater::loop() {
    co_await rt::sleep(clock_, kFirstCheckDelay);
    for (;;) {
        auto done = co_await check_for_update();
        if (!done) {
            log::warn(kTarget, "update check failed",
                      {{"code", done.error().code}, {"error", log::Display{done.error().message}}});
        }
        // Failed checks wait the same interval as good ones. It counts from the end of the check,
        // which does not wait for the download; if that is still running next time, the check
        // waits at check_lock_.
        co_await rt::sleep(clock_, kCheckInterval);
    }
}

// Returns once the outcome is known and any download has been started, not finished; the rest of
// the progress arrives through emitted states. Without an endpoint it returns the state unchanged.
awaitable<std::expected<UpdateState, AppError>> Updater::check_for_update() {
    if (!options_.endpoint) co_return state();
    auto held = co_await check_lock_.lock();
    change([](UpdateState& s) {
        // A package that is ready can still be installed during the check, so its status is kept.
        if (s.status != UpdateStatus::Ready) s.status = UpdateStatus::Checking;
        s.error_code.reset();
    });

    std::optional<std::string> language = options_.ui_language ? options_.ui_language() : std::nullopt;
    auto url = build_check_url(*options_.endpoint, options_.device_id, language);
    // Starts as an error just to have a value; each branch below replaces it.
    std::expected<std::optional<UpdateDescription>, AppError> found = std::unexpected(AppError{});
    if (!url) {
        found = std::unexpected(std::move(url.error()));
    } else if (!options_.facility) {
        found = std::unexpected(AppError{"update.failed", "no update facility"});
    } else {
        auto checked = co_await options_.facility->check(std::move(*url), kCheckTimeout);
        if (checked) found = std::move(*checked);
        else found = std::unexpected(update_error_code(checked.error()));
    }
    const auto ended = now_unix_ms();

    if (!found) {
        // A verified package still waits: the status says so, rather than staying at
        // "checking" when a later download of a newer version had failed.
        const bool ready = has_pending();
        change([&](UpdateState& s) {
            s.status = ready ? UpdateStatus::Ready : UpdateStatus::Failed;
            s.error_code = found.error().code;
            s.last_checked_ms = ended;
        });
        co_return std::unexpected(std::move(found.error()));
    }
    if (!*found) {
        // Nothing is offered now, so a package waiting from an earlier check is dropped and its
        // file deleted.
        set_pending(std::nullopt);
        co_return change([&](UpdateState& s) { mark_up_to_date(s, ended, std::nullopt); });
    }

    UpdateDescription update = std::move(**found);
    // Only a JSON true makes the update mandatory. A missing key, a string "true" or a description
    // that is not an object counts as false, and the is_boolean test keeps get from throwing on
    // another type.
    const auto mandatory_it = update.raw.is_object() ? update.raw.find("mandatory") : update.raw.end();
    AvailableUpdate available{
        .version = update.version,
        .notes = update.notes.value_or(""),
        .pub_date = update.pub_date ? format_rfc3339(*update.pub_date) : std::nullopt,
        .mandatory = mandatory_it != update.raw.end() && mandatory_it->is_boolean() && mandatory_it->get<bool>(),
    };
    if (auto skipped = options_.skipped ? options_.skipped->find(update.version) : std::nullopt) {
        // A required release that will not be installed here: the page says where to get it.
        skipped->mandatory = available.mandatory;
        // A package that was already waiting must not be installed by a later quit, so it goes as
        // well.
        set_pending(std::nullopt);
        co_return change([&](UpdateState& s) { mark_up_to_date(s, ended, std::move(*skipped)); });
    }
    // A version that failed before in a way that may pass: the page says it is tried again.
    auto tried_again = options_.skipped ? options_.skipped->tried_again(update.version) : std::nullopt;
    if (tried_again) tried_again->mandatory = available.mandatory;
    bool already = false;
    {
        std::lock_guard lock(pending_mutex_);
        // The same version is already downloaded: the state is refreshed and no second download
        // starts. If an older version waits, it stays pending until the new package replaces it,
        // so a failed download does not lose it.
        already = pending_ && pending_->update.version == update.version;
    }
    auto copy = change([&](UpdateState& s) {
        s.available = available;
        s.skipped.reset();
        s.tried_again = tried_again;
        s.last_checked_ms = ended;
        if (!already) {
            s.status = UpdateStatus::Downloading;
            s.progress = 0;
        } else {
            s.status = UpdateStatus::Ready;
        }
    });
    if (already) co_return copy;

    log::info(kTarget, "downloading update", {{"version", available.version}, {"mandatory", available.mandatory}});
    auto self = shared_from_this();
    // The guard moves into the task, which keeps check_lock_ until the download has ended.
    // Releasing it here would let a new check start a second download beside the first.
    auto task = download_task(std::move(self), std::move(update), std::move(held));
    qx::rt::spawn_detached(co_await asio::this_coro::executor, std::move(task));
    co_return copy;
}

// The parameters are taken by value so that the coroutine's frame owns them after check_for_update
// has returned.
awaitable<void> Updater::download_task(std::shared_ptr<Updater> self, UpdateDescription update,
                                       rt::AsyncMutex::Guard held) {
    std::uint64_t received = 0;
    std::uint8_t last = 0;
    // Captures locals by reference, which holds because this frame stays suspended while the
    // download runs.
    ChunkFn on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        received += chunk;
        if (auto pct = progress_to_publish(received, total, last)) {
            last = *pct;
            self->change([&](UpdateState& s) { s.progress = *pct; });
        }
    };
    // The download consumes its argument, and the description is needed again for the pending
    // package.
    auto copy = update;
    auto got = co_await self->options_.facility->download(std::move(copy), std::move(on_chunk));
    if (got) {
        log::info(kTarget, "update downloaded and verified", {{"version", update.version}, {"bytes", got->bytes}});
        // The package is stored before the status becomes ready, so whoever reacts to that status
        // finds something to install.
        self->set_pending(PendingUpdate{std::move(update), std::move(*got)});
        self->change([](UpdateState& s) {
            s.status = UpdateStatus::Ready;
            s.progress.reset();
        });
    } else {
        const auto e = update_error_code(got.error());
        log::warn(kTarget, "update download failed", {{"code", e.code}, {"error", log::Display{e.message}}});
        self->change([&](UpdateState& s) {
            s.status = UpdateStatus::Failed;
            s.progress.reset();
            s.error_code = e.code;
        });
    }
    // Released after the final state is published, so the next check starts from it.
    held.unlock();
}

awaitable<std::expected<void, FacilityError>> Updater::run_install(PendingUpdate pending) {
    // The blocking job holds its own copies of the facility pointer and the package, leaving this
    // frame's copy for the removal below.
    auto job = [facility = options_.facility, pending]() { return facility->install(pending.update, pending.package); };
    auto done = co_await rt::spawn_blocking(std::move(job));
    // The file goes whether the install worked or not, so another attempt needs a new download.
    discard_file(pending.package.file);
    // Two results are nested: the outer one fails when the task itself did, the inner one carries
    // the facility's own error.
    if (!done) co_return std::unexpected(FacilityError{FacilityError::Kind::failed, "install task: " + done.error().message});
    if (!*done) co_return std::unexpected(done->error());
    co_return std::expected<void, FacilityError>{};
}

awaitable<std::expected<void, AppError>> Updater::install_update(bool session_active) {
    // Tested before the package is taken, so that a refusal leaves it waiting for a later attempt.
    if (session_active) {
        co_return std::unexpected(AppError{"update.session_active", "end the session before installing the update"});
    }
    auto pending = take_pending();
    if (!pending) co_return std::unexpected(AppError{"update.not_ready", "no downloaded update to install"});
    const auto version = pending->update.version;
    auto done = co_await run_install(std::move(*pending));
    if (!done) {
        // An invalid package says something about the version, so refused() records it. The other
        // kinds are only shown; the slot is empty by now, so a later check that finds this version
        // downloads it again.
        if (done.error().kind == FacilityError::Kind::invalid) co_return std::unexpected(refused(version, done.error()));
        auto e = update_error_code(done.error());
        change([&](UpdateState& s) {
            s.status = UpdateStatus::Failed;
            s.error_code = e.code;
        });
        co_return std::unexpected(std::move(e));
    }
    log::info(kTarget, "update installed; restarting", {{"version", version}});
    options_.facility->request_relaunch();
    co_return std::expected<void, AppError>{};
}

// The variant for quitting: it asks for no relaunch and has no caller to report to, so errors are
// logged. An invalid package still goes through refused(), for its record to be there at the next
// start.
awaitable<void> Updater::install_pending_update() {
    auto pending = take_pending();
    if (!pending) co_return;
    const auto version = pending->update.version;
    auto done = co_await run_install(std::move(*pending));
    if (done) {
        log::info(kTarget, "update installed on quit", {{"version", version}});
    } else {
        const auto e = update_error_code(done.error());
        log::warn(kTarget, "install on quit failed", {{"code", e.code}, {"error", log::Display{e.message}}});
        if (done.error().kind == FacilityError::Kind::invalid) (void)refused(version, done.error());
    }
}

// Decides whether a version is skipped from now on or tried again, and returns the error to show.
// If may_pass_again is true and note_failure answers false, the version is tried again; once it
// answers true, the version is skipped. When the note cannot be written, may_pass_again alone
// decides.
AppError Updater::refused(const std::string& version, const FacilityError& e) {
    SkippedVersion skipped{version, e.message};
    // Without a record to count in, a failure that may pass is tried again each time.
    bool skips = !e.may_pass_again;
    if (options_.skipped) {
        if (auto noted = options_.skipped->note_failure(skipped, e.may_pass_again); !noted) {
            log::warn(kTarget, "skipped version not recorded", {{"error", log::Display{noted.error()}}});
        } else {
            skips = *noted;
        }
    }
    if (!skips) {
        log::info(kTarget, "the update will be tried again", {{"version", version}});
        // The general code, not the one for an invalid package, since this version is still on
        // offer.
        AppError again{"update.failed", e.message};
        change([&](UpdateState& s) {
            s.status = UpdateStatus::Failed;
            s.error_code = again.code;
            // Compared by version because a check may have found another one meanwhile, whose
            // mandatory flag does not belong to this record. It must be read before skipped is
            // moved.
            if (s.available && s.available->version == version) skipped.mandatory = s.available->mandatory;
            s.tried_again = std::move(skipped);
        });
        return again;
    }
    AppError shown = update_error_code(e);
    change([&](UpdateState& s) {
        s.status = UpdateStatus::Failed;
        s.error_code = shown.code;
        // Not offered any more: no mandatory update holds sessions back for it, and the
        // page says where to get a required one instead.
        if (s.available && s.available->version == version) {
            skipped.mandatory = s.available->mandatory;
            s.available.reset();
        }
        s.skipped = std::move(skipped);
    });
    return shown;
}

// A failed check is not lost to the caller: check_for_update has put its code into the state
// returned here.
awaitable<UpdateState> Updater::check_for_updates() {
    auto done = co_await check_for_update();
    if (!done) {
        log::info(kTarget, "manual update check failed",
                  {{"code", done.error().code}, {"error", log::Display{done.error().message}}});
    }
    co_return state();
}

}  // namespace qx::desktop
