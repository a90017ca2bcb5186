/*
 * Routes engine events to the desktop windows. A Ui event carries a command, which is posted to
 * the window host's event loop and applied there by apply_ui_command; an event of another kind is
 * dumped to JSON and emitted at once under its own name. The host, the hooks and the flag that
 * says whether the overlay was already placed sit in one shared block, which a posted closure
 * keeps alive even if the sink is gone by the time it runs. Show, hide and move calls that fail
 * are logged and do not stop the steps after them.
 */
#include "qx/desktop/shell/ui_sink.hpp"

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "qx/desktop/shell/overlay_placement.hpp"
#include "qx/desktop/shell/window_control.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"

namespace qx::desktop {
namespace {

constexpr std::string_view k_target = "qx_desktop_lib::sink";

// The display the overlay is first placed on: its own, else the primary one.
std::optional<DisplayInfo> placement_display(const WindowHost& host) {
    // Two tests each time: the outer one says the query worked, the inner one that it found a
    // display. Either one failing falls through to the next choice.
    if (auto current = host.current_display(kOverlayWindow); current && *current) return **current;
    if (auto primary = host.primary_display(); primary && *primary) return **primary;
    return std::nullopt;
}

void show_overlay(WindowHost& host, std::atomic<bool>& overlay_placed) {
    // The exchange returns the old value, so the first call alone places the overlay; later shows
    // leave it wherever it is by then.
    if (!overlay_placed.exchange(true)) {
        if (auto display = placement_display(host)) {
            std::optional<double> height;
            if (auto inner = host.inner_height(kOverlayWindow)) {
                // Window sizes come in physical pixels while placement works in logical units: 300
                // pixels at scale 1.5 give 200. A scale of zero or less counts as 1, and a height
                // that cannot be read stays empty.
                height = *inner / (display->scale > 0 ? display->scale : 1.0);
            }
            const auto placement = first_overlay_placement(logical_frame(*display), height);
            // Sized and moved before it is shown, so that it does not appear in one place and then
            // jump to another.
            log_window_failure("size overlay", host.set_size(kOverlayWindow, placement.width, placement.height));
            log_window_failure("move overlay", host.set_position(kOverlayWindow, placement.x, placement.y));
        }
    }
    log_window_failure("show overlay", host.show(kOverlayWindow));
}

// Changes the position and keeps the size. Without a known current display, or another one to go
// to, the overlay stays where it is.
void move_overlay_to_other_display(WindowHost& host) {
    auto displays = host.displays();
    if (!displays || displays->empty()) return;
    auto current = host.current_display(kOverlayWindow);
    if (!current || !*current) return;
    auto next = next_display(*displays, **current);
    if (!next) return;
    const DisplayInfo& target = (*displays)[*next];
    // These stand in when the window's own size cannot be read.
    double width = kOverlayMaxWidth;
    double height = kOverlayDefaultHeight;
    if (auto outer = host.outer_size(kOverlayWindow)) {
        auto own_scale = host.scale_factor(kOverlayWindow);
        // The overlay's own scale comes first, because its size is measured in that scale; the
        // target's is a fallback. 900 pixels at 1.5 are 600 logical units.
        double scale = own_scale ? *own_scale : target.scale;
        if (scale <= 0) scale = 1;
        width = outer->width / scale;
        height = outer->height / scale;
    }
    const auto placement = bottom_centre(logical_frame(target), width, height);
    log_window_failure("move overlay", host.set_position(kOverlayWindow, placement.x, placement.y));
}

}  // namespace

void apply_ui_command(WindowHost& host, const engine::UiCommand& command, std::atomic<bool>& overlay_placed,
                      const UiCommandHooks& hooks) {
    using engine::UiCommand;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, UiCommand::OpenUrl>) {
                // A hook that is set replaces the host's own way of opening links.
                auto opened = hooks.open_url ? hooks.open_url(c.url) : host.open_url(c.url);
                if (!opened) log::warn(k_target, "open url failed", {{"error", log::Display{opened.error()}}});
            } else if constexpr (std::is_same_v<C, UiCommand::ShowMainWindow>) {
                show_main_window(host, c.route);
            } else if constexpr (std::is_same_v<C, UiCommand::Navigate>) {
                // Unlike ShowMainWindow, this does not show or focus the window; without a main
                // window the route is dropped.
                if (host.has_window(kMainWindow)) {
                    log_window_failure("navigate", host.emit("app:navigate", route_payload(c.route)));
                }
            } else if constexpr (std::is_same_v<C, UiCommand::SetOverlayVisible>) {
                // Leaves before the placed flag is touched, so the first placement is still due
                // once the overlay window exists.
                if (!host.has_window(kOverlayWindow)) return;
                if (c.visible) {
                    show_overlay(host, overlay_placed);
                } else {
                    log_window_failure("hide overlay", host.hide(kOverlayWindow));
                }
            } else if constexpr (std::is_same_v<C, UiCommand::MoveOverlayToOtherDisplay>) {
                if (host.has_window(kOverlayWindow)) move_overlay_to_other_display(host);
            } else if constexpr (std::is_same_v<C, UiCommand::OpenAccountPage>) {
                if (hooks.open_account_page) hooks.open_account_page(c.page);
            }
        },
        command.value);
}

UiSink::UiSink(std::shared_ptr<WindowHost> host, UiCommandHooks hooks) : shared_(std::make_shared<Shared>()) {
    shared_->host = std::move(host);
    shared_->hooks = std::move(hooks);
}

void UiSink::emit(engine::UiEvent event) {
    if (event.is<engine::UiEvent::Ui>()) {
        auto command = event.as<engine::UiEvent::Ui>().command;
        // A command that cannot be posted (the event loop has ended) is dropped silently.
        (void)shared_->host->post([shared = shared_, command = std::move(command)] {
            apply_ui_command(*shared->host, command, shared->overlay_placed, shared->hooks);
        });
        return;
    }
    const std::string_view name = event.name();
    // Ill-formed UTF-8 in a text becomes U+FFFD rather than costing the whole event.
    std::string payload = json::dump(event.payload());
    if (auto sent = shared_->host->emit(name, std::move(payload)); !sent) {
        log::warn(k_target, "emit failed", {{"event", name}, {"error", log::Display{sent.error()}}});
    }
}

}  // namespace qx::desktop
