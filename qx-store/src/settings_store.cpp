#include <cmath>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "qx/log.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

constexpr const char* kSettingsKey = "settings";
constexpr const char* kLogTarget = "qx_store::settings";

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
    if (!stored) return std::unexpected(json_error(std::move(stored.error())));
    auto reading = settings_over_defaults(*stored);
    for (const auto& [key, error] : reading.unreadable) {
        log::warn(kLogTarget, "stored setting unreadable; its default is used",
                  {{"key", key}, {"error", log::Display{error}}});
    }
    return std::move(reading.settings);
}

}  // namespace qx::store
