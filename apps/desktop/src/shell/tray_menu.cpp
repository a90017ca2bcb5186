/*
 * Turns the page's JSON description of the tray menu into native entries and reports the user's
 * choices back as events. read_tray_menu parses the JSON into TrayMenuItem values, and set_menu
 * either patches the present native menu, when the new model has the same shape, or builds and
 * attaches a fresh one. The stored model, the native menu and the id map sit together in current_
 * under mutex_, so a patch compares against the model last applied. Icon events become
 * tray:opening, and menu events become tray:selected.
 */
#include "qx/desktop/shell/tray_menu.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qx/desktop/common/arg_reader.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"

namespace qx::desktop {

namespace {

using Json = nlohmann::json;
using kit::TrayFacility;
using kit::TrayResult;
using NativeKind = TrayMenuState::NativeKind;

constexpr std::string_view kLogTarget = "qx_desktop_lib::tray_menu";
constexpr std::string_view kIconId = "main";

constexpr std::array<std::string_view, 4> kIconWords = {"statusAvailable", "statusPartiallyAvailable",
                                                       "statusUnavailable", "statusNone"};
constexpr std::array<std::string_view, 3> kKindWords = {"item", "submenu", "separator"};
constexpr std::string_view kItemName = "internally tagged enum TrayMenuItem";

// read_item and read_items call each other for nested submenus, so one needs declaring first.
std::expected<TrayMenuItem, std::string> read_item(const Json& value, std::size_t depth);

// depth is the number of submenus around this list: 0 at the top, one more for each level. A list
// at kMaxTrayMenuDepth is still read and one a level below is refused, even when empty, which
// bounds the recursion here and in later walks over the model. The first bad element fails the
// whole list.
std::expected<std::vector<TrayMenuItem>, std::string> read_items(const Json& value, std::size_t depth) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    if (depth > kMaxTrayMenuDepth) {
        return std::unexpected(fmt::format("submenus nested deeper than {} levels", kMaxTrayMenuDepth));
    }
    std::vector<TrayMenuItem> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        auto item = read_item(element, depth);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// The fields of one kind, read from an object (the tag is a key they skip) or from the
// elements after the tag.
std::optional<std::string> read_fields(const Json& fields, TrayMenuItem& out, std::size_t depth) {
    switch (out.kind) {
        case TrayMenuItem::Kind::Item: {
            static constexpr RecordField kFields[] = {{"id"},
                                                      {"text"},
                                                      {"enabled"},
                                                      {"checked", Presence::Nullable},
                                                      {"accelerator", Presence::Nullable},
                                                      {"icon", Presence::Nullable}};
            // The index passed to the callback is the position in kFields, so the cases must
            // follow the order of that table; the last field is the default case.
            return read_record(fields, {"Item", kFields}, [&](std::size_t i, const Json& v) {
                switch (i) {
                    case 0: return assign(out.id, json::read<std::string>(v));
                    case 1: return assign(out.text, json::read<std::string>(v));
                    case 2: return assign(out.enabled, json::read<bool>(v));
                    case 3: return assign_nullable(out.checked, v, json::read<bool>);
                    case 4: return assign_nullable(out.accelerator, v, json::read<std::string>);
                    default:
                        return assign_nullable(out.icon, v, [](const Json& w) { return read_enum<TrayIcon>(w, kIconWords); });
                }
            });
        }
        case TrayMenuItem::Kind::Submenu: {
            static constexpr RecordField kFields[] = {{"id"}, {"text"}, {"enabled"}, {"items"}};
            return read_record(fields, {"Submenu", kFields}, [&](std::size_t i, const Json& v) {
                switch (i) {
                    case 0: return assign(out.id, json::read<std::string>(v));
                    case 1: return assign(out.text, json::read<std::string>(v));
                    case 2: return assign(out.enabled, json::read<bool>(v));
                    default: return assign(out.items, read_items(v, depth + 1));
                }
            });
        }
        case TrayMenuItem::Kind::Separator: break;
    }
    return read_record(fields, {"Separator", {}}, [](std::size_t, const Json&) { return std::optional<std::string>(); });
}

// Accepts both forms of a tagged record. {"kind":"separator"} is handed on whole, while
// ["item","tray.a","Open",true] gives its first element as the tag and passes the other three on
// to read_fields.
std::expected<TrayMenuItem, std::string> read_item(const Json& value, std::size_t depth) {
    const Json* tag = nullptr;
    Json rest;  // the array form's elements after the tag
    if (value.is_object()) {
        auto it = value.find("kind");
        if (it == value.end()) return std::unexpected("missing field `kind`");
        tag = &*it;
    } else if (value.is_array()) {
        if (value.empty()) return std::unexpected(fmt::format("invalid length 0, expected {}", kItemName));
        tag = &value.front();
        rest = Json::array();
        for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    } else {
        return std::unexpected(json::invalid_type(value, kItemName));
    }
    if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
    auto kind = read_enum<TrayMenuItem::Kind>(*tag, kKindWords);
    if (!kind) return std::unexpected(std::move(kind.error()));
    TrayMenuItem out;
    out.kind = *kind;
    if (auto err = read_fields(value.is_object() ? value : rest, out, depth)) return std::unexpected(std::move(*err));
    return out;
}

// Tells whether one native entry can be kept for both items. Text, enabled state, accelerator and
// the values of checked and icon are ignored, since update_native_menu can change them in place.
// The presence of checked or icon does count, because it picks the native entry type: false to
// true keeps the shape, null to false does not.
bool same_shape(const TrayMenuItem& a, const TrayMenuItem& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case TrayMenuItem::Kind::Item:
            return a.id == b.id && a.checked.has_value() == b.checked.has_value() &&
                   a.icon.has_value() == b.icon.has_value();
        case TrayMenuItem::Kind::Submenu: return a.id == b.id && tray_menu_items_eq(a.items, b.items);
        case TrayMenuItem::Kind::Separator: return true;
    }
    return false;
}

kit::StatusImage image_of(TrayIcon icon) {
    switch (icon) {
        case TrayIcon::StatusAvailable: return kit::StatusImage::available;
        case TrayIcon::StatusPartiallyAvailable: return kit::StatusImage::partially_available;
        case TrayIcon::StatusUnavailable: return kit::StatusImage::unavailable;
        case TrayIcon::StatusNone: break;
    }
    return kit::StatusImage::none;
}

std::optional<kit::Accelerator> accelerator_of(const TrayFacility& facility, const std::optional<std::string>& text) {
    return text ? facility.read_accelerator(*text) : std::nullopt;
}

// Builds the native entry of one item (with its children), recording it in `ids`.
kit::TrayCreated<kit::NativeEntry> build_native_menu(TrayFacility& facility, const TrayMenuItem& item,
                                                     TrayMenuState::IdMap& ids) {
    switch (item.kind) {
        case TrayMenuItem::Kind::Separator: return facility.create_separator();
        case TrayMenuItem::Kind::Submenu: {
            auto submenu = facility.create_submenu(item.id, item.text, item.enabled);
            if (!submenu) return submenu;
            // Children are built and appended before the submenu itself is recorded. A failure
            // returns at once, and set_menu_locked then discards the unfinished menu with its id
            // map.
            for (const TrayMenuItem& child : item.items) {
                auto entry = build_native_menu(facility, child, ids);
                if (!entry) return entry;
                if (auto ok = (*submenu)->append(*entry); !ok) return std::unexpected(std::move(ok.error()));
            }
            ids.insert_or_assign(item.id, TrayMenuState::NativeRef{NativeKind::Submenu, *submenu});
            return submenu;
        }
        case TrayMenuItem::Kind::Item: break;
    }
    const auto accelerator = accelerator_of(facility, item.accelerator);
    kit::TrayCreated<kit::NativeEntry> entry;
    NativeKind kind = NativeKind::Plain;
    // checked takes precedence: an item carrying both a tick and an icon becomes a check entry,
    // and its icon is not passed on.
    if (item.checked) {
        kind = NativeKind::Check;
        entry = facility.create_check(item.id, item.text, item.enabled, *item.checked, accelerator);
    } else if (item.icon) {
        kind = NativeKind::Icon;
        entry = facility.create_image(item.id, item.text, item.enabled, image_of(*item.icon), accelerator);
    } else {
        entry = facility.create_plain(item.id, item.text, item.enabled, accelerator);
    }
    // A repeated id replaces the earlier reference, so later updates reach the entry recorded
    // last.
    if (entry) ids.insert_or_assign(item.id, TrayMenuState::NativeRef{kind, *entry});
    return entry;
}

// Applies the differences between two models of the same shape to the native entries.
TrayResult update_native_menu(TrayFacility& facility, const TrayMenuState::IdMap& ids,
                              std::span<const TrayMenuItem> old_items, std::span<const TrayMenuItem> new_items) {
    // Requires lists of the same shape, as established by tray_menu_items_eq: the old list is
    // indexed with the new one's positions and no size test.
    for (std::size_t i = 0; i < new_items.size(); ++i) {
        const TrayMenuItem& was = old_items[i];
        const TrayMenuItem& now = new_items[i];
        if (now.kind == TrayMenuItem::Kind::Separator) continue;
        auto found = ids.find(now.id);
        if (now.kind == TrayMenuItem::Kind::Submenu) {
            if (found != ids.end() && found->second.kind == NativeKind::Submenu) {
                kit::NativeEntry& entry = *found->second.entry;
                if (now.text != was.text) {
                    if (auto ok = entry.set_text(now.text); !ok) return ok;
                }
                if (now.enabled != was.enabled) {
                    if (auto ok = entry.set_enabled(now.enabled); !ok) return ok;
                }
            }
            // Children are visited even when the submenu itself had no matching entry, since their
            // own ids may be in the map.
            if (auto ok = update_native_menu(facility, ids, was.items, now.items); !ok) return ok;
            continue;
        }
        if (found == ids.end()) continue;
        kit::NativeEntry& entry = *found->second.entry;
        if (now.text != was.text) {
            if (auto ok = entry.set_text(now.text); !ok) return ok;
        }
        if (now.enabled != was.enabled) {
            if (auto ok = entry.set_enabled(now.enabled); !ok) return ok;
        }
        if (now.accelerator != was.accelerator) {
            // A failed accelerator is logged and the update goes on, so one unusable shortcut does
            // not block the rest; the other setters end the update with their error.
            if (auto ok = entry.set_accelerator(accelerator_of(facility, now.accelerator)); !ok) {
                log::warn(kLogTarget, "tray menu shortcut not shown",
                          {{"error", log::Display{ok.error()}}, {"accelerator", now.accelerator.value_or("")}});
            }
        }
        if (found->second.kind == NativeKind::Check && now.checked && now.checked != was.checked) {
            if (auto ok = entry.set_checked(*now.checked); !ok) return ok;
        }
        if (found->second.kind == NativeKind::Icon && now.icon && now.icon != was.icon) {
            if (auto ok = entry.set_image(image_of(*now.icon)); !ok) return ok;
        }
    }
    return {};
}

}  // namespace

std::expected<TrayMenu, std::string> read_tray_menu(const Json& value) {
    static constexpr RecordField kFields[] = {{"items"}};
    TrayMenu out;
    auto err = read_record(value, {"TrayMenu", kFields},
                           [&](std::size_t, const Json& v) { return assign(out.items, read_items(v, 0)); });
    return finish(std::move(err), std::move(out));
}

// Compares lists by position, so swapping two items with different ids or adding a separator
// forces a rebuild. Submenus recurse through same_shape.
bool tray_menu_items_eq(std::span<const TrayMenuItem> old_items, std::span<const TrayMenuItem> new_items) {
    if (old_items.size() != new_items.size()) return false;
    for (std::size_t i = 0; i < old_items.size(); ++i) {
        if (!same_shape(old_items[i], new_items[i])) return false;
    }
    return true;
}

// Searches depth-first and returns the tick of the first item with this id that has one. The
// result is three-way: true, false, or nullopt when no such item exists, so test the optional
// before its value.
std::optional<bool> find_checked(std::span<const TrayMenuItem> items, std::string_view id) {
    for (const TrayMenuItem& item : items) {
        if (item.kind == TrayMenuItem::Kind::Item && item.id == id && item.checked) return item.checked;
        if (item.kind == TrayMenuItem::Kind::Submenu) {
            if (auto found = find_checked(item.items, id)) return found;
        }
    }
    return std::nullopt;
}

TrayMenuState::TrayMenuState(std::shared_ptr<kit::TrayFacility> facility, TrayEmit emit, RunOnMain run_on_main)
    : facility_(std::move(facility)), emit_(std::move(emit)), run_on_main_(std::move(run_on_main)) {}

std::expected<void, AppError> TrayMenuState::set_menu(std::vector<TrayMenuItem> items) {
    if (!run_on_main_) return set_menu_locked(std::move(items));
    std::expected<void, AppError> result;
    // The lambda borrows result and items by reference, so the runner must finish it before
    // returning; one that merely queued it would leave dangling references and report a success
    // that had not happened.
    run_on_main_([&] { result = set_menu_locked(std::move(items)); });
    return result;
}

// Takes mutex_ itself, despite its name, so callers must not hold it.
std::expected<void, AppError> TrayMenuState::set_menu_locked(std::vector<TrayMenuItem> items) {
    std::lock_guard lock(mutex_);
    if (current_ && tray_menu_items_eq(current_->items, items)) {
        if (auto ok = update_native_menu(*facility_, current_->ids, current_->items, items); !ok) {
            return std::unexpected(AppError::internal(ok.error()));
        }
        // The model moves on only after the whole update went through; after a failure the old one
        // stays, so sending the same menu again retries the differences.
        current_->items = std::move(items);
        return {};
    }

    // Built aside in next, so an error in any step below leaves current_ as it was.
    Current next;
    auto menu = facility_->create_menu();
    if (!menu) return std::unexpected(AppError::internal(menu.error()));
    next.menu = *menu;
    for (const TrayMenuItem& item : items) {
        auto entry = build_native_menu(*facility_, item, next.ids);
        if (!entry) return std::unexpected(AppError::internal(entry.error()));
        if (auto ok = next.menu->append(*entry); !ok) return std::unexpected(AppError::internal(ok.error()));
    }
    auto attached = facility_->attach_menu(kIconId, next.menu);
    if (!attached) return std::unexpected(AppError::internal(attached.error()));
    // Unlike an error, a false result is reported to the caller as success.
    if (!*attached) {
        current_.reset();  // no icon to show it: the next model builds again
        return {};
    }
    next.items = std::move(items);
    current_ = std::move(next);
    return {};
}

void TrayMenuState::on_icon_event(const kit::TrayIconEvent& event) {
    using Kind = kit::TrayIconEvent::Kind;
    // A press, the pointer entering and the menu opening all count, so one opening may send the
    // event more than once and receivers should tolerate repeats. A release is ignored.
    const bool opening = (event.kind == Kind::click && event.state == kit::TrayIconEvent::ButtonState::down) ||
                         event.kind == Kind::enter || event.kind == Kind::menu_opening;
    if (opening) emit("tray:opening", nullptr, "tray opening event not delivered");
}

void TrayMenuState::on_menu_event(const std::string& id) {
    // Ids without the "tray." prefix are dropped before the lock is taken, so an item needs that
    // prefix for its selection to be reported.
    if (!id.starts_with("tray.")) return;
    {
        std::lock_guard lock(mutex_);
        if (current_) {
            auto found = current_->ids.find(id);
            if (found != current_->ids.end() && found->second.kind == NativeKind::Check) {
                // Choosing toggled the tick natively; the page's next model says what it is.
                if (auto checked = find_checked(current_->items, id)) {
                    if (auto ok = found->second.entry->set_checked(*checked); !ok) {
                        log::warn(kLogTarget, "tray menu tick not restored", {{"error", log::Display{ok.error()}}});
                    }
                }
            }
        }
    }
    // Sent after the lock is released, so a receiver can call set_menu or items without waiting on
    // this thread.
    emit("tray:selected", Json(id), "tray menu event not delivered");
}

bool TrayMenuState::has_menu() const {
    std::lock_guard lock(mutex_);
    return current_.has_value();
}

// Returns a copy made under the lock, so the caller may keep it while the menu changes; without a
// menu it is empty.
std::vector<TrayMenuItem> TrayMenuState::items() const {
    std::lock_guard lock(mutex_);
    return current_ ? current_->items : std::vector<TrayMenuItem>{};
}

// Delivery failures end here as a warning, since both event handlers return nothing and have no
// way to pass an error on.
void TrayMenuState::emit(std::string_view event, const Json& payload, std::string_view failure) {
    if (!emit_) return;
    if (auto ok = emit_(event, payload); !ok) log::warn(kLogTarget, failure, {{"error", log::Display{ok.error()}}});
}

std::expected<void, AppError> set_tray_menu(TrayMenuState& state, TrayMenu menu) {
    return state.set_menu(std::move(menu.items));
}

}  // namespace qx::desktop
