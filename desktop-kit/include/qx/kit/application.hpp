#pragma once

// The web-view application: GTK 3 windows holding WebKit views that show the
// application's pages from its embedded assets.
//
// Design. One Application per process lives on the thread that created it (the main
// thread) and runs the GTK main loop in run(). Windows are created by label from the
// configuration's window list; each loads `<scheme>://localhost/<url>` from the asset
// table through the asset server, with the page's content security policy. Before any
// page script runs, pages of that origin get the bridge `window.__qxIpc`:
//
//   invoke(cmd, args) -> Promise   application commands go to the command handler;
//                                  built-in "family:command" names pass the grant table
//   listen(event, handler) -> id   (built-in "event:listen")
//   unlisten(event, id)            (built-in "event:unlisten")
//
// A page of any other origin gets no bridge and no command, and a window never
// navigates away from the application's origin: links to http(s) and mail addresses
// go to the URL opener instead. A press in an element marked `data-qx-drag-region`
// starts moving the window; a double press toggles maximize.
//
//     qx::kit::Application app({.config = &config, .assets = assets(), .grants = &grants});
//     app.set_command_handler([](const qx::kit::CommandContext& c, const nlohmann::json& args,
//                                qx::kit::Reply reply) { reply.ok({{"echo", args}}); });
//     app.create_window("main");
//     return app.run();
//
// Threads: post(), block_on(), emit(), emit_to(), exit() and Reply may be used from
// any thread; everything else only on the main thread.

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "qx/kit/app_config.hpp"
#include "qx/kit/asset_table.hpp"
#include "qx/kit/grant_table.hpp"

namespace qx::kit {

// The answer to one command: call ok() or err() once, from any thread. A Reply
// dropped without an answer rejects the page's call with {"code":"internal"}.
class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() = default;

    // Resolves the page's promise with `value`.
    void ok(const nlohmann::json& value);
    // Rejects it with `failure` as given (normally {code, message}).
    void err(const nlohmann::json& failure);
    // The same with the value as compact JSON text, sent byte for byte (key order kept).
    void ok_text(std::string_view value_json);
    void err_text(std::string_view failure_json);

private:
    std::shared_ptr<State> state_;
};

// Who called an application command.
struct CommandContext {
    std::string window;   // label of the calling window
    std::string command;
};

using CommandHandler = std::function<void(const CommandContext&, const nlohmann::json& args, Reply reply)>;

// Something that happened to one window. For close_requested, prevent_close() keeps
// the window (a window that hides on close hides itself here).
// page_gone: the window's page has gone, so what it held is no longer held (its web
// process ended, or a new document replaced it: a reload, the first page included).
struct WindowEvent {
    enum class Kind { close_requested, destroyed, page_gone };
    Kind kind;
    std::string label;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

// Events of the run loop. exit_requested comes when exit() is called (with its code),
// when the last window is gone, and when the system asks the process to quit: SIGTERM,
// SIGINT or SIGHUP, or the desktop session's end announced by its session manager, while
// run() runs (those without a code); prevent_exit() keeps the loop running. Once run()
// has taken the last step, those signals are ignored until the application is destroyed,
// so that the process ends with the code run() returned.
// exit comes once, just before run() returns. When the display goes away (its X server
// ends, the connection breaks) the toolkit cannot go on: exit comes at once, without an
// exit request, and when the hooks return the process takes its last step (see
// on_last_step) and ends with the exit code: that of the exit under way, else that of
// the first exit request the hooks held back (the exit their work was for), else 0;
// run() does not return then.
struct RunEvent {
    enum class Kind { ready, exit_requested, exit };
    Kind kind;
    std::optional<int> exit_code;
    bool exit_prevented = false;
    void prevent_exit() { exit_prevented = true; }
};

struct ApplicationOptions {
    const AppConfig* config = nullptr;   // must outlive the application
    AssetTable assets;
    const GrantTable* grants = nullptr;  // must outlive the application
    std::string scheme = "qx";           // pages are served as <scheme>://localhost/<path>
    std::string data_dir;                // web storage; empty keeps it in memory only
    // Accept WebDriver automation (end-to-end tests). Honoured only by builds made
    // with test automation allowed; shipped builds never accept it.
    bool automation = false;
    // Opens an external link; the default hands it to the desktop's browser.
    std::function<void(const std::string& url)> url_opener;
};

class Application {
public:
    explicit Application(ApplicationOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Creates the window defined under `label` (shown when its definition says so).
    // Fails for a label without a definition or a window that already exists.
    [[nodiscard]] std::expected<void, std::string> create_window(std::string_view label);
    [[nodiscard]] bool has_window(std::string_view label) const;
    void show_window(std::string_view label);   // shows, un-minimizes and focuses
    void hide_window(std::string_view label);
    [[nodiscard]] bool is_window_visible(std::string_view label) const;
    // Closes as the user would: close_requested first, which may prevent it.
    void close_window(std::string_view label);

    // Where the application's pages live: "<scheme>://localhost".
    [[nodiscard]] std::string origin() const;

    void set_command_handler(CommandHandler handler);
    void on_window_event(std::function<void(WindowEvent&)> hook);
    void on_run_event(std::function<void(RunEvent&)> hook);
    // The process's last step, taken once on every end, after the exit event: run()
    // returns what `step(exit code)` returns, and where run() cannot return (the display
    // gone) the process ends with it. The step may end the process itself; it runs on
    // the main thread, or on the thread that met the lost display, and must not use the
    // windows. A step that throws is logged, and the end takes the code it was given.
    void on_last_step(std::function<int(int exit_code)> step);

    // Sends an event to the listeners of every window, or of one window. Thread-safe.
    void emit(std::string_view event, const nlohmann::json& payload);
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
    // emit() with the payload as compact JSON text, delivered byte for byte (key order
    // kept). The text must be one well-formed JSON value. Thread-safe.
    void emit_text(std::string_view event, std::string payload_json);

    // Keeps one value per type for the application's lifetime; false (and the first
    // value kept) when that type already has one. Thread-safe.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    // The value kept for T, or nullptr.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Runs `fn` on the main thread later. Thread-safe.
    void post(std::function<void()> fn);

    // Runs `fn` on the main thread and waits for its result (inline when called there).
    // From another thread it waits until the main loop runs it. Once the application has
    // come to its end (from the exit event on, the main loop runs nothing more) and when
    // it is destroyed first, it throws std::future_error (broken promise) instead: at once,
    // or, for work still queued then, when the end comes (that work is dropped unrun).
    template <class F>
    auto block_on(F fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (on_main_thread()) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto result = promise->get_future();
        // Whoever claims first answers: the work's end, or its abandonment where the
        // thread running it can never go on (the display lost under it).
        auto claimed = std::make_shared<std::atomic<bool>>(false);
        auto work = [promise, claimed, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    if (!claimed->exchange(true)) promise->set_value();
                } else {
                    R r = fn();
                    if (!claimed->exchange(true)) promise->set_value(std::forward<R>(r));
                }
            } catch (...) {
                if (!claimed->exchange(true)) promise->set_exception(std::current_exception());
            }
        };
        auto abandon = [promise, claimed] {
            if (!claimed->exchange(true)) {
                promise->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
            }
        };
        // The closures hold the only references: dropping them unrun breaks the promise.
        promise.reset();
        post_awaited(std::move(work), std::move(abandon));
        return result.get();
    }

    [[nodiscard]] bool on_main_thread() const;

    // Creates the windows whose definition says `create`, then runs the main loop until
    // the application exits; returns the exit code (as the last step gives it).
    int run();
    // Asks the application to exit with `code` (exit_requested may prevent it). Thread-safe.
    void exit(int code);

    // Opens an http, https or mailto link with the URL opener; other schemes are refused.
    [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

    // The GtkWindow* and WebKitWebView* of a window, for code that needs the toolkit.
    [[nodiscard]] void* native_window(std::string_view label) const;
    [[nodiscard]] void* native_web_view(std::string_view label) const;

    class Impl;

private:
    // Hands block_on's work to the main thread; drops it (unrun) once the end has come.
    // `abandon` answers a waiter whose work has started on a thread that never goes on.
    void post_awaited(std::function<void()> fn, std::function<void()> abandon);

    std::shared_ptr<Impl> impl_;  // shared so that posted work can tell it is gone
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by state_mutex_
};

}  // namespace qx::kit
