#include <cmath>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/unicode.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

constexpr const char* kSettingsKey = "settings";
constexpr const char* kLogTarget = "qx_store::settings";
// What the log shows of the strict reader's refusal (whose text may quote what it read)
// and of a stored text that is not JSON (a whole document of the usual size).
constexpr std::size_t kShownErrorChars = 240;
constexpr std::size_t kShownTextChars = 4096;

}  // namespace

StoreResult<void> Store::save_settings(const Settings& settings) {
    // A non-finite scale would be written as null, which loads as the default scale;
    // refuse it so such a document is never stored.
    if (!std::isfinite(settings.overlay.font_scale)) {
        return std::unexpected(StoreError::invalid("fontScale must be a finite number"));
    }
    const std::string text = settings.to_json();
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare("INSERT INTO settings(key, value) VALUES (?1, ?2)\n"
                                   "  ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    st.bind(1, std::string_view(kSettingsKey));
    st.bind(2, std::string_view(text));
    return st.run();
}

StoreResult<Settings> Store::load_settings() {
    std::lock_guard lock(impl_->mutex);
    QX_LET(st, impl_->conn.prepare("SELECT value FROM settings WHERE key = ?1"));
    st.bind(1, std::string_view(kSettingsKey));
    QX_LET(row, st.step());
    if (!row) return Settings::defaults();
    QX_LET(text, st.text_view(0));
    auto stored = json::parse(text);
    if (!stored) {
        // One value the strict reader refuses (nested too deep, a key given twice, bytes
        // that are not UTF-8) would otherwise cost every key, and the next save would
        // make that for good. The document is read leniently instead (see
        // json::parse_lenient: a key given twice keeps its last value, as the JSON
        // library's and the web UI's readers take it), and then value by value as
        // always, so such a value costs only itself.
        auto lenient = json::parse_lenient(text);
        if (!lenient) {
            // No JSON at all: the caller starts from the defaults, and the first save
            // replaces the text, which the log keeps (a settings document is some 650
            // bytes; a longer text only in part).
            log::warn(kLogTarget, "stored settings are not JSON; the defaults are used",
                      {{"error", log::Display{json::shown(stored.error(), kShownErrorChars)}},
                       {"bytes", text.size()},
                       {"text", json::shown(unicode::to_well_formed(text), kShownTextChars)}});
            return std::unexpected(json_error(std::move(stored.error())));
        }
        log::warn(kLogTarget, "stored settings read leniently",
                  {{"error", log::Display{json::shown(stored.error(), kShownErrorChars)}}});
        stored = std::move(lenient);
    }
    auto reading = settings_over_defaults(*stored);
    for (const auto& [key, error] : reading.unreadable) {
        log::warn(kLogTarget, "stored setting unreadable; its default is used",
                  {{"key", key}, {"error", log::Display{error}}});
    }
    return std::move(reading.settings);
}

}  // namespace qx::store
