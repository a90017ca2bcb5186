#include <cmath>

#include <nlohmann/json.hpp>

#include "qx/json.hpp"
#include "store_impl.hpp"

namespace qx::store {

namespace {

constexpr const char* kSettingsKey = "settings";

// Merges `stored` into `base`: objects key by key (recursively), anything else
// replaces the base value whole.
void merge_json(nlohmann::json& base, const nlohmann::json& stored) {
    if (base.is_object() && stored.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            if (auto it = base.find(key); it != base.end()) {
                merge_json(*it, value);
            } else {
                base[key] = value;
            }
        }
        return;
    }
    base = stored;
}

}  // namespace

StoreResult<void> Store::save_settings(const Settings& settings) {
    // A non-finite scale would be written as null, and the whole document would then
    // load as the defaults; refuse it so such a document is never stored.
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
    // Stored keys over the defaults: a missing key at any depth reads its default.
    nlohmann::json merged = nlohmann::json::parse(Settings::defaults().to_json());
    merge_json(merged, *stored);
    auto settings = settings_from_json(merged);
    if (!settings) return Settings::defaults();
    return std::move(*settings);
}

}  // namespace qx::store
