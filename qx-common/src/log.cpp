/*
 * Hands log events to the sinks that want them. A true from enabled means that at least one sink
 * accepts the level and target, so emit asks each sink again before writing to it. Both look at an
 * atomic flag before the mutex, so with no sinks there is no locking. Sinks run under the shared
 * lock, so a sink must not install, add or remove sinks from its own enabled or write: the
 * exclusive lock would wait for its own thread.
 */
#include "qx/log.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace qx::log {
namespace {

// The process-wide routing: the pipeline (installed once) and extra sinks (test
// captures). Emitting takes the shared lock; installing and removing the exclusive one.
struct Router {
    std::shared_mutex mutex;
    std::shared_ptr<Sink> pipeline;
    std::vector<std::shared_ptr<Sink>> extra;
    std::atomic<bool> any{false};

    // Call with the mutex held exclusively after each change to pipeline or extra. A missed call
    // leaves the flag stale, and emit would drop events for a sink that is present.
    void refresh() { any.store(pipeline != nullptr || !extra.empty(), std::memory_order_release); }
};

Router& router() {
    static Router* r = new Router();  // never destroyed: threads may log during exit
    return *r;
}

}  // namespace

// Names must stay within five characters: format_line pads with 5 - size, which would wrap to a
// huge count for a longer one.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "ERROR";
}

Field::Field(std::string_view name, double value) : name_(name), owns_(true), kind_(Kind::display) {
    if (std::isnan(value)) {
        owned_ = "NaN";
    } else if (std::isinf(value)) {
        owned_ = value > 0 ? "inf" : "-inf";
    } else {
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double, so 0.1 stays "0.1"; 64 bytes is ample for that.
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        owned_.assign(buf, ec == std::errc() ? end : buf);
    }
}

bool install_pipeline(std::shared_ptr<Sink> sink) {
    Router& r = router();
    std::unique_lock lock(r.mutex);
    if (r.pipeline) return false;
    r.pipeline = std::move(sink);
    r.refresh();
    return true;
}

bool has_pipeline() {
    Router& r = router();
    std::shared_lock lock(r.mutex);
    return r.pipeline != nullptr;
}

void add_sink(std::shared_ptr<Sink> sink) {
    Router& r = router();
    std::unique_lock lock(r.mutex);
    r.extra.push_back(std::move(sink));
    r.refresh();
}

// The exclusive lock waits for emits in progress, so once this returns none of them is still
// writing to the sink.
void remove_sink(const Sink* sink) {
    Router& r = router();
    std::unique_lock lock(r.mutex);
    std::erase_if(r.extra, [&](const auto& s) { return s.get() == sink; });
    r.refresh();
}

bool enabled(Level level, std::string_view target) {
    Router& r = router();
    if (!r.any.load(std::memory_order_acquire)) return false;
    std::shared_lock lock(r.mutex);
    if (r.pipeline && r.pipeline->enabled(level, target)) return true;
    return std::any_of(r.extra.begin(), r.extra.end(),
                       [&](const auto& s) { return s->enabled(level, target); });
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    Router& r = router();
    if (!r.any.load(std::memory_order_acquire)) return;
    const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
    std::shared_lock lock(r.mutex);
    if (r.pipeline && r.pipeline->enabled(level, target)) r.pipeline->write(event);
    for (const auto& s : r.extra) {
        if (s->enabled(level, target)) s->write(event);
    }
}

}  // namespace qx::log
