#include "qx/kit/application.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "gtk/bridge_script.hpp"
#include "gtk/display_loss.hpp"
#include "gtk/session_end_watch.hpp"
#include "qx/kit/asset_server.hpp"
#include "qx/kit/crash_reload_limit.hpp"
#include "qx/kit/ipc_message.hpp"
#include "qx/kit/process_environment.hpp"
#include "qx/log.hpp"
#include "qx/realtime_priority.hpp"
#include "qx/started_environment.hpp"

namespace qx::kit {
namespace {

constexpr std::string_view k_log_target = "qx_kit::app";
constexpr const char* k_handler_name = "qxIpc";
// A reload after the web process ended starts this long after the ending, once every view
// has heard of it.
constexpr guint k_crash_reload_delay_ms = 250;
// What a window tells the user while the pages wait out that pause: in the desktop's
// language (the pages, which know the application's own, are gone then), English where
// it is none of the interface's languages.
const char* paused_pages_text() {
    static constexpr std::pair<std::string_view, const char*> k_texts[] = {
        {"de", "Die Fenster haben mehrmals hintereinander aufgehört zu funktionieren. Sie werden in Kürze von selbst neu geladen."},
        {"es", "Las ventanas dejaron de funcionar varias veces seguidas. Se volverán a cargar solas en breve."},
        {"fr", "Les fenêtres ont cessé de fonctionner plusieurs fois de suite. Elles se rechargeront d'elles-mêmes sous peu."},
        {"id", "Jendela berhenti berfungsi beberapa kali berturut-turut. Jendela akan dimuat ulang secara otomatis sebentar lagi."},
        {"it", "Le finestre hanno smesso di funzionare più volte di seguito. Verranno ricaricate automaticamente a breve."},
        {"ja", "ウィンドウが続けて何度か動作を停止しました。まもなく自動的に再読み込みされます。"},
        {"ko", "창이 여러 번 연속으로 작동을 멈췄습니다. 잠시 후 자동으로 다시 로드됩니다."},
        {"pt", "As janelas pararam de funcionar várias vezes seguidas. Elas serão recarregadas automaticamente em breve."},
        {"vi", "Các cửa sổ đã ngừng hoạt động nhiều lần liên tiếp. Chúng sẽ tự động tải lại trong giây lát."},
        {"zh_TW", "視窗連續多次停止運作。稍後將自動重新載入。"},
        {"zh_HK", "視窗連續多次停止運作。稍後將自動重新載入。"},
        {"zh", "窗口连续多次停止工作。稍后将自动重新加载。"},
    };
    for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
        const std::string_view lang(*name);
        for (const auto& [code, text] : k_texts) {
            if (lang == code || (lang.starts_with(code) && (lang[code.size()] == '_' || lang[code.size()] == '.' ||
                                                             lang[code.size()] == '@'))) {
                return text;
            }
        }
    }
    return "The windows stopped working several times in a row. They will load again by themselves shortly.";
}

// The page's side of an event: `event` and `payload` (JSON text) are the arguments.
constexpr const char* k_dispatch_body = "window.__qxIpc && window.__qxIpc.__dispatch(event, JSON.parse(payload));";
// The most events a page may leave unanswered. Each waits in this process until the page
// takes it; a page that does not answer (its web process stopped or stuck) would hold
// every event of a session. Past the bound its events are dropped until it answers again;
// a page that keeps up has a few at most in flight (a session sends about 20 a second).
constexpr int k_max_unanswered_events = 256;

// The events a window's page has not answered yet; shared with the answers' callbacks,
// which may come after the window has gone.
struct EventBacklog {
    int unanswered = 0;    // events sent and not yet answered
    bool dropping = false;  // events are being dropped since the bound was reached
    bool gone = false;      // the window has gone: nothing more is sent to its page
    // The newest payload of each event dropped meanwhile, in the order last dropped. Most
    // events say what something is now (the session's state, the settings, the account):
    // the page gets the newest of each once it answers again, so that it does not go on
    // showing what was true before it stopped.
    std::vector<std::pair<std::string, std::string>> held;
};

// The page's side of `event` with `payload` as its arguments (a floating reference).
GVariant* event_args(const std::string& event, const std::string& payload_json) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(payload_json.c_str()));
    return g_variant_dict_end(&dict);
}

// The engine feature that collects a page's script heap only in the idle time it finds
// between two frames. A page that draws every frame while a session's events arrive
// leaves it no such time: its heap then went without a full collection for the whole
// session (three in 5,000 lines, against about 250 on the script engine's own timers),
// the heap grew from 14 MB to 129 MB and the web process by 100 MiB.
constexpr const char* k_idle_time_collection_feature = "OpportunisticSweepingAndGarbageCollection";

// Turns the engine feature `identifier` off in `settings`; a feature this engine does not
// have is left alone.
void turn_feature_off(WebKitSettings* settings, const char* identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

void send_event(WebKitWebView* view, const std::shared_ptr<EventBacklog>& backlog, GVariant* args);

// Sends the newest of each event dropped while the page did not answer.
void send_held(WebKitWebView* view, const std::shared_ptr<EventBacklog>& backlog) {
    auto held = std::move(backlog->held);
    backlog->held.clear();
    for (const auto& [event, payload] : held) {
        GVariant* args = g_variant_ref_sink(event_args(event, payload));
        send_event(view, backlog, args);
        g_variant_unref(args);
    }
}

// The page has taken one event (or its web process went away with it). Once it has room
// again, what was held for it goes.
void on_event_answered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<EventBacklog>> backlog(static_cast<std::shared_ptr<EventBacklog>*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
        g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    EventBacklog& b = **backlog;
    --b.unanswered;
    if (!b.gone && !b.held.empty() && b.unanswered < k_max_unanswered_events) {
        send_held(WEBKIT_WEB_VIEW(view), *backlog);
    }
}

void send_event(WebKitWebView* view, const std::shared_ptr<EventBacklog>& backlog, GVariant* args) {
    ++backlog->unanswered;
    webkit_web_view_call_async_javascript_function(view, k_dispatch_body, -1, args, nullptr, nullptr, nullptr,
                                                   on_event_answered, new std::shared_ptr<EventBacklog>(backlog));
}

// Under automation, WebDriver's Take Screenshot waits until the page has drawn once more.
// A page painted on the CPU draws only what changed, so a still page never draws again and
// the picture never comes. While a driver is connected, every page on a mapped view gets
// one pixel changed from one transparent colour to another this often: the page draws that
// pixel (and so answers), and what it shows stays the same.
constexpr guint k_automation_frame_ms = 100;
// The script runs in a world of its own, out of the pages' sight; its pixel sits outside
// the page's body, where layout and the page's own queries do not meet it.
constexpr const char* k_automation_world = "qx-automation";
constexpr const char* k_automation_frame_script = R"js((() => {
  let pixel = document.getElementById("qx-automation-frame");
  if (!pixel) {
    pixel = document.createElement("div");
    pixel.id = "qx-automation-frame";
    pixel.setAttribute("aria-hidden", "true");
    pixel.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;";
    document.documentElement.appendChild(pixel);
  }
  pixel.style.backgroundColor = pixel.style.backgroundColor === "rgba(0, 0, 0, 0)" ? "rgba(255, 255, 255, 0)" : "rgba(0, 0, 0, 0)";
})();)js";

// Work handed to the main thread. The closures travel through this mutex-guarded
// queue rather than inside GLib sources, so that the hand-over between threads is a
// plain C++ synchronisation (which the thread sanitizer can follow); each queued
// closure gets one idle source on the default main context that runs it.
class MainQueue {
public:
    static void push(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex());
            items().push_back(std::move(fn));
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_one, nullptr, nullptr);
    }

private:
    static gboolean run_one(gpointer) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex());
            if (items().empty()) return G_SOURCE_REMOVE;
            fn = std::move(items().front());
            items().pop_front();
        }
        fn();
        return G_SOURCE_REMOVE;
    }

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::deque<std::function<void()>>& items() {  // guarded by mutex()
        static std::deque<std::function<void()>> q;
        return q;
    }
};

void idle(std::function<void()> fn) { MainQueue::push(std::move(fn)); }

// A built-in command's failure as the page sees it.
struct Failure {
    std::string code;
    std::string message;
};
using BuiltinResult = std::expected<nlohmann::json, Failure>;

Failure invalid(std::string message) { return Failure{"invalid_argument", std::move(message)}; }

// A finite number argument within ±limit.
std::expected<double, Failure> number_arg(const nlohmann::json& args, const char* name, double limit) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_number()) return std::unexpected(invalid(fmt::format("`{}` must be a number", name)));
    double v = it->get<double>();
    if (!std::isfinite(v) || std::abs(v) > limit) return std::unexpected(invalid(fmt::format("`{}` out of range", name)));
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Reply

struct Reply::State {
    // Both references are released on the main thread, after the answer went out.
    WebKitScriptMessageReply* reply;
    JSCContext* context;  // the calling page's script context, which makes the reply value
    std::mutex mutex;
    bool answered = false;  // guarded by mutex

    State(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() { send(answered ? std::nullopt : std::optional(ipc_err("internal", "the command ended without a reply"))); }

    bool claim() {
        std::lock_guard lock(mutex);
        return !std::exchange(answered, true);
    }

    // Hands the reply text (if any) to the page on the main thread.
    void send(std::optional<std::string> text) {
        auto* r = std::exchange(reply, nullptr);
        auto* c = std::exchange(context, nullptr);
        if (!r) return;
        struct Pending {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
            std::optional<std::string> text;
            Pending(WebKitScriptMessageReply* r, JSCContext* c, std::optional<std::string> t)
                : reply(r), context(c), text(std::move(t)) {}
            Pending(const Pending&) = delete;
            Pending& operator=(const Pending&) = delete;
            ~Pending() {
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            }
        };
        auto pending = std::make_shared<Pending>(r, c, std::move(text));
        idle([pending] {
            if (!pending->text) return;
            JSCValue* value = jsc_value_new_string(pending->context, pending->text->c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        });
    }
};

void Reply::ok(const nlohmann::json& value) {
    if (state_ && state_->claim()) state_->send(ipc_ok(value));
}

void Reply::err(const nlohmann::json& failure) {
    if (state_ && state_->claim()) state_->send(ipc_err(failure));
}

void Reply::ok_text(std::string_view value_json) {
    if (state_ && state_->claim()) state_->send(ipc_ok_text(value_json));
}

void Reply::err_text(std::string_view failure_json) {
    if (state_ && state_->claim()) state_->send(ipc_err_text(failure_json));
}

// ---------------------------------------------------------------------------------
// Application

namespace {

// Keeps the quit signals caught, and unanswered, from the end of the last step until it
// is destroyed: the process is ending then, and a quit signal that came would end it
// with the signal's status instead of the end's code. Its sources belong to a context
// of their own that nothing iterates; while they exist the signals stay with GLib's
// handler (removing the last source of a signal puts its default action back).
class QuitSignalsHeld {
public:
    QuitSignalsHeld() = default;
    QuitSignalsHeld(const QuitSignalsHeld&) = delete;
    QuitSignalsHeld& operator=(const QuitSignalsHeld&) = delete;
    ~QuitSignalsHeld() { let_go(); }

    void hold(std::initializer_list<int> signals) {
        if (context_ != nullptr) return;
        context_ = g_main_context_new();
        for (int signal : signals) {
            GSource* source = g_unix_signal_source_new(signal);
            g_source_attach(source, context_);
            sources_.push_back(source);
        }
    }

    void let_go() {
        for (GSource* source : sources_) {
            g_source_destroy(source);
            g_source_unref(source);
        }
        sources_.clear();
        if (context_ != nullptr) g_main_context_unref(std::exchange(context_, nullptr));
    }

private:
    GMainContext* context_ = nullptr;
    std::vector<GSource*> sources_;
};

}  // namespace

struct WindowState {
    Application::Impl* app = nullptr;
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK once shown; destroyed in ~Impl
    WebKitWebView* view = nullptr;
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;  // event -> ids
    std::int64_t next_listener = 1;
    std::shared_ptr<EventBacklog> backlog = std::make_shared<EventBacklog>();
    bool handed_to_automation = false;
    bool reload_after_crash = false;  // its page waits to load again after the web process ended
    bool process_root = false;        // the view the later ones were made related to
    // Under automation: the off-screen window that holds the view while the window is hidden.
    GtkWidget* stage = nullptr;
};

class Application::Impl {
public:
    explicit Impl(ApplicationOptions o)
        : options(std::move(o)), server(options.assets, options.config->csp),
          main_thread(std::this_thread::get_id()) {
        // X11 first where an X display is named, the pages off the script engine's last
        // tier (process_environment.hpp; the application has set both before its first
        // thread where it called prepare_process_environment() itself).
        prepare_process_environment();
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open a display");
        display_loss = std::make_unique<detail::DisplayLossWatch>([this] { display_lost(); });
        loop = g_main_loop_new(nullptr, FALSE);
        origin = options.scheme + "://localhost";

        WebKitWebsiteDataManager* data =
            options.data_dir.empty()
                ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(),
                                                  "base-cache-directory", (options.data_dir + "/cache").c_str(),
                                                  nullptr);
        // The web process keeps the engine's own memory pressure settings (a share of the
        // machine's memory). A limit sized for the pages, which a session's web process
        // passes within its first minute, keeps it releasing memory on every check from
        // then on, and its script heap then goes without a full collection: in a
        // 5,000-line session it ran three instead of about two hundred, its heap grew
        // from 14 MB to 289 MB before the last, and the live view's longest frames took
        // 136 to 225 ms against 40 to 95 ms without the limit; its memory grew as much.
        context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
        g_object_unref(data);

        // The settings every view shares. The pages are small and mostly still: painted on
        // the CPU they spare the web process a GL context, its driver's buffers and its
        // compositor's layers (about 110 MiB of a web process that holds all three
        // windows' pages, on the software GL of a machine without a GPU).
        settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        turn_feature_off(settings, k_idle_time_collection_feature);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
        webkit_web_context_register_uri_scheme(
            context, options.scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); }, this,
            nullptr);

#ifdef QX_KIT_ALLOW_AUTOMATION
        if (options.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s,
                                                                          gpointer self) {
                                 static_cast<Impl*>(self)->automation_started(s);
                             }),
                             this);
            automation = true;
        }
#else
        if (options.automation) log::warn(k_log_target, "automation refused: this build does not allow it");
#endif
    }

    ~Impl() {
        shutting_down = true;
        if (automation_frames != 0) g_source_remove(automation_frames);
        if (crash_reload_source != 0) g_source_remove(crash_reload_source);
        withdraw_paused_pages_notice();
        // End what the web process still owes the views (a picture WebDriver waits for, a
        // script's result) while the views exist: left for later, its answer came to a
        // view already gone, and WebKit's teardown crashed on it. Ending the process
        // answers each of them now, as a failure; the loop below runs those answers.
        for (auto& [label, w] : windows) {
            w->backlog->gone = true;
            webkit_web_view_terminate_web_process(w->view);
        }
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        auto all = std::move(windows);
        windows.clear();
        for (auto& [label, w] : all) {
            disconnect(*w);
            gtk_widget_destroy(GTK_WIDGET(w->window));
            if (w->stage) gtk_widget_destroy(w->stage);
        }
        // Let WebKit finish what the destroyed views started before the context goes.
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        g_object_unref(settings);
        g_object_unref(context);
        g_main_loop_unref(loop);
    }

    // --- assets -------------------------------------------------------------------

    void serve(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
        const bool our_host = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
        if (uri) g_uri_unref(uri);
        AssetResponse r = our_host ? server.serve(path ? path : "/")
                                   : AssetResponse{.status = 404, .content_type = "text/plain", .body = "not found"};

        auto* body = new std::string(std::move(r.body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (r.csp) soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // True when the view shows one of the application's own pages.
    bool page_is_ours(WebKitWebView* view) const {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && std::string_view(uri).starts_with(origin + "/");
    }

    // The one web process of the windows' pages ended (it crashed, was killed, or went
    // over its memory limit): every view it held is blank. Each view reloads its page in
    // a new process; what the pages show comes from the native side, so they come back as
    // they were. The shutdown's own ending of the process is left alone.
    void web_process_terminated(WindowState& w, WebKitWebProcessTerminationReason reason) {
        if (shutting_down || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                               : "ended";
        log::warn(k_log_target, "web process ended; reloading the window's page",
                  {{"window", w.label}, {"reason", log::Display{why}}});
        w.listeners.clear();
        w.backlog->held.clear();  // the page that comes back reads the state afresh
        page_gone(w);
        // One view loads first and starts the new process; the others follow once it has
        // its page, so that they join that process instead of starting one each. That view
        // is the one the others were made related to: led by another, the pages came back in
        // two processes. The reload starts once every view has heard of the ending (they
        // hear of it one after another), and again when the new process ended too.
        w.reload_after_crash = true;
        if (crash_reload_first == &w) crash_reload_first = nullptr;
        if (crash_reload_first != nullptr || crash_reload_source != 0) return;
        // Counted here: a process that keeps ending would otherwise be restarted without end.
        if (auto pause = crash_reloads.on_ending(std::chrono::steady_clock::now())) {
            pause_crash_reloads(*pause);
            return;
        }
        crash_reload_source = g_timeout_add(k_crash_reload_delay_ms, +[](gpointer self) -> gboolean {
            auto* impl = static_cast<Impl*>(self);
            impl->crash_reload_source = 0;
            impl->start_crash_reload();
            return G_SOURCE_REMOVE;
        }, this);
    }

    // Tells the user, over a window whose page is gone, that the pages come back later.
    void show_paused_pages_notice() {
        if (paused_notice != nullptr) return;
        GtkWindow* over = nullptr;
        for (auto& [label, w] : windows) {
            if (w->reload_after_crash && gtk_widget_get_visible(GTK_WIDGET(w->window))) {
                over = w->window;
                break;
            }
        }
        paused_notice = gtk_message_dialog_new(over, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_CLOSE, "%s", paused_pages_text());
        g_signal_connect(paused_notice, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        g_signal_connect(paused_notice, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<Impl*>(self)->paused_notice = nullptr;
                         }),
                         this);
        gtk_widget_show(paused_notice);
    }

    void withdraw_paused_pages_notice() {
        if (paused_notice != nullptr) gtk_widget_destroy(paused_notice);  // its destroy handler clears it
    }

    // Reloads the view that leads the others back.
    void start_crash_reload() {
        withdraw_paused_pages_notice();
        WindowState* lead = nullptr;
        for (auto& [label, w] : windows) {
            if (!w->reload_after_crash) continue;
            if (lead == nullptr || w->process_root) lead = w.get();
        }
        if (lead == nullptr) return;
        crash_reload_first = lead;
        reload_page(*lead);
    }

    // Reloads the pages after a pause (see CrashReloadLimit).
    void pause_crash_reloads(std::chrono::milliseconds pause) {
        const auto now = std::chrono::steady_clock::now();
        log::warn(k_log_target, "web process keeps ending; reloading the pages later",
                  {{"reloads", static_cast<std::uint64_t>(crash_reloads.reloads_in_minute(now))},
                   {"retry_s", static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(pause).count())}});
        show_paused_pages_notice();
        crash_reload_source = g_timeout_add(static_cast<guint>(pause.count()), +[](gpointer self) -> gboolean {
            auto* impl = static_cast<Impl*>(self);
            impl->crash_reload_source = 0;
            impl->crash_reloads.reload_after_pause(std::chrono::steady_clock::now());
            impl->start_crash_reload();
            return G_SOURCE_REMOVE;
        }, this);
    }

    // The first view reloaded after the web process ended has its page: the others load
    // theirs now.
    void crash_reload_loaded(WindowState& w) {
        if (crash_reload_first != &w) return;
        crash_reload_first = nullptr;
        for (auto& [label, other] : windows) {
            if (other->reload_after_crash && other.get() != &w) reload_page(*other);
        }
    }

    void reload_page(WindowState& w) {
        w.reload_after_crash = false;
        if (page_is_ours(w.view)) {
            webkit_web_view_reload(w.view);
        } else if (const WindowConfig* def = options.config->window(w.label)) {
            webkit_web_view_load_uri(w.view, (origin + "/" + def->url).c_str());
        }
    }

    // --- windows ------------------------------------------------------------------

    std::expected<void, std::string> create_window(std::string_view label) {
        const WindowConfig* def = options.config->window(label);
        if (!def) return std::unexpected(fmt::format("no window is defined as {}", label));
        if (windows.contains(std::string(label))) return std::unexpected(fmt::format("window {} exists", label));
        auto w = std::make_unique<WindowState>();
        w->app = this;
        w->label = def->label;
        build_window(*w, *def);
        auto* raw = w.get();
        windows.emplace(def->label, std::move(w));
        webkit_web_view_load_uri(raw->view, (origin + "/" + def->url).c_str());
        return {};
    }

    void build_window(WindowState& w, const WindowConfig& def) {
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        std::string script = detail::k_bridge_script;
        script.replace(script.find("__QX_ORIGIN__"), std::strlen("__QX_ORIGIN__"), origin);
        script.replace(script.find("__QX_MAX_MESSAGE__"), std::strlen("__QX_MAX_MESSAGE__"),
                       std::to_string(k_max_ipc_message_bytes));
        const std::string pattern = origin + "/*";
        const char* allow[] = {pattern.c_str(), nullptr};
        WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
        g_signal_connect(ucm, "script-message-with-reply-received::qxIpc",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             auto* ws = static_cast<WindowState*>(data);
                             ws->app->on_message(*ws, value, reply);
                             return TRUE;
                         }),
                         &w);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, k_handler_name, nullptr);

        // Every window's page runs in one web process: a view made related to a window
        // that exists shares that window's process (the first window starts it), where
        // each view of its own would start another process with its own script engine,
        // caches and libraries. The pages are all the application's own, on one origin.
        // Each view keeps its own user content manager, so a command still names the
        // window it came from.
        WebKitWebView* related = nullptr;
        for (const auto& [label, other] : windows) {
            if (other->view != nullptr) {
                related = other->view;
                break;
            }
        }
        // (A related view brings its context and its automation flag along.)
        w.view = related != nullptr
                     ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                    settings, "user-content-manager", ucm, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                    "user-content-manager", ucm, "is-controlled-by-automation",
                                                    automation ? TRUE : FALSE, nullptr));
        g_object_unref(ucm);
        w.process_root = related == nullptr;

        g_signal_connect(w.view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                        gpointer data) -> gboolean {
                             return static_cast<WindowState*>(data)->app->decide_policy(d, type);
                         }),
                         &w);
        g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                             // A new document starts without listeners.
                             auto* ws = static_cast<WindowState*>(data);
                             if (e == WEBKIT_LOAD_COMMITTED) {
                                 ws->listeners.clear();
                                 ws->app->page_gone(*ws);
                             }
                             if (e == WEBKIT_LOAD_FINISHED) ws->app->crash_reload_loaded(*ws);
                         }),
                         &w);
        g_signal_connect(w.view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                             auto* ws = static_cast<WindowState*>(data);
                             ws->app->web_process_terminated(*ws, reason);
                         }),
                         &w);
        g_signal_connect(w.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             // Only automation closes windows through the page (its Close Window
                             // and Delete Session); a page's own window.close() is ignored.
                             auto* ws = static_cast<WindowState*>(data);
                             if (ws->app->automation) gtk_widget_destroy(GTK_WIDGET(ws->window));
                         }),
                         &w);

        GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        w.window = win;
        gtk_window_set_title(win, def.title.c_str());
        const int width = std::max(1, static_cast<int>(std::lround(def.width)));
        const int height = std::max(1, static_cast<int>(std::lround(def.height)));
        gtk_window_set_default_size(win, width, height);
        if (!def.resizable) {
            gtk_widget_set_size_request(GTK_WIDGET(win), width, height);
            gtk_window_set_resizable(win, FALSE);
        }
        GdkGeometry hints{};
        int mask = 0;
        if (def.min_width || def.min_height) {
            hints.min_width = static_cast<int>(def.min_width.value_or(1));
            hints.min_height = static_cast<int>(def.min_height.value_or(1));
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (def.max_width || def.max_height) {
            hints.max_width = static_cast<int>(def.max_width.value_or(G_MAXSHORT));
            hints.max_height = static_cast<int>(def.max_height.value_or(G_MAXSHORT));
            mask |= GDK_HINT_MAX_SIZE;
        }
        if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
        if (def.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        if (def.x && def.y) gtk_window_move(win, static_cast<int>(*def.x), static_cast<int>(*def.y));
        gtk_window_set_decorated(win, def.decorations);
        gtk_window_set_deletable(win, def.closable);
        gtk_window_set_keep_above(win, def.always_on_top);
        gtk_window_set_keep_below(win, def.always_on_bottom);
        if (def.visible_on_all_workspaces) gtk_window_stick(win);
        gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, def.skip_taskbar);
        gtk_window_set_accept_focus(win, def.focusable);
        gtk_window_set_focus_on_map(win, def.focus && def.focusable);
        if (def.maximized) gtk_window_maximize(win);
        if (def.fullscreen) gtk_window_fullscreen(win);
        if (def.transparent) {
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win)))) {
                gtk_widget_set_visual(GTK_WIDGET(win), visual);
            }
            gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w.view, &clear);
        }
        set_icon(win);

        if (def.theme) apply_theme(*def.theme);
        g_signal_connect_after(win, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                   auto* ws = static_cast<WindowState*>(data);
                                   ws->app->realized(*ws);
                               }),
                               &w);

        g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* ws = static_cast<WindowState*>(data);
                             return ws->app->close_requested(ws->label) ? FALSE : TRUE;
                         }),
                         &w);
        g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* ws = static_cast<WindowState*>(data);
                             ws->app->destroyed(ws->label);
                         }),
                         &w);

        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w.view));
        gtk_widget_show(GTK_WIDGET(w.view));
        if (automation) {
            g_signal_connect_after(win, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                       auto* ws = static_cast<WindowState*>(data);
                                       ws->app->stage_view(*ws);
                                   }),
                                   &w);
            g_signal_connect(win, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                 auto* ws = static_cast<WindowState*>(data);
                                 ws->app->unstage_view(*ws);
                             }),
                             &w);
        }
        if (def.visible) gtk_widget_show(GTK_WIDGET(win));
        else if (automation) stage_view(w);
    }

    // Under automation, the view of a hidden window waits in an off-screen window of the
    // window's size, where its page keeps drawing: WebKit suspends the drawing of a view
    // that is not mapped, and WebDriver's Take Screenshot on it would wait for ever. (Its
    // page therefore counts as visible while its window is hidden.) Showing the window
    // takes the view back.
    void stage_view(WindowState& w) {
        GtkWidget* view = GTK_WIDGET(w.view);
        if (gtk_widget_in_destruction(GTK_WIDGET(w.window)) || gtk_widget_get_parent(view) != GTK_WIDGET(w.window)) {
            return;
        }
        if (!w.stage) w.stage = gtk_offscreen_window_new();
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        gtk_widget_set_size_request(w.stage, std::max(1, width), std::max(1, height));
        move_view(w, GTK_CONTAINER(w.window), GTK_CONTAINER(w.stage));
        gtk_widget_show(w.stage);
    }

    void unstage_view(WindowState& w) {
        if (!w.stage || gtk_widget_get_parent(GTK_WIDGET(w.view)) != w.stage) return;
        move_view(w, GTK_CONTAINER(w.stage), GTK_CONTAINER(w.window));
        gtk_widget_hide(w.stage);
    }

    static void move_view(WindowState& w, GtkContainer* from, GtkContainer* to) {
        GtkWidget* view = GTK_WIDGET(g_object_ref(w.view));
        gtk_container_remove(from, view);
        gtk_container_add(to, view);
        g_object_unref(view);
    }

    // GTK 3 keeps light or dark per screen, not per window: a window that forces a theme
    // sets it in the screen's settings, where the web views take their colour scheme
    // from (a "-dark" theme name counts as dark, so a forced light look leaves it).
    static void apply_theme(Theme theme) {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings) return;
        g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark ? TRUE : FALSE, nullptr);
        gchar* name = nullptr;
        g_object_get(settings, "gtk-theme-name", &name, nullptr);
        if (theme == Theme::Light && name && g_str_has_suffix(name, "-dark")) {
            const std::string light(name, std::strlen(name) - std::strlen("-dark"));
            g_object_set(settings, "gtk-theme-name", light.c_str(), nullptr);
        }
        g_free(name);
    }

    // What the window manager is told once the window exists: the buttons it may not
    // offer (GTK itself only takes away closing). The frame's theme GTK marks itself
    // (_GTK_THEME_VARIANT) from the screen's settings that apply_theme set.
    void realized(WindowState& w) {
        const WindowConfig* def = options.config->window(w.label);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (!def || !gdk) return;
        int off = 0;
        if (!def->minimizable) off |= GDK_FUNC_MINIMIZE;
        if (!def->maximizable) off |= GDK_FUNC_MAXIMIZE;
        if (!def->closable) off |= GDK_FUNC_CLOSE;
        // With GDK_FUNC_ALL the functions named beside it are the ones taken away.
        if (off != 0) gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | off));
    }

    void set_icon(GtkWindow* win) {
        const WindowIcon& icon = options.config->icon;
        if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                     static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
    }

    // Detaches our signal handlers, whose data is the window's state, before the
    // widgets go away.
    static void disconnect(WindowState& w) {
        g_signal_handlers_disconnect_by_data(w.window, &w);
        g_signal_handlers_disconnect_by_data(w.view, &w);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
    }

    WindowState* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // Runs the close hooks; true when the window may close.
    bool close_requested(const std::string& label) {
        WindowEvent e{.kind = WindowEvent::Kind::close_requested, .label = label};
        dispatch(e);
        return !e.close_prevented;
    }

    void destroyed(const std::string& label) {
        auto it = windows.find(label);
        if (it == windows.end()) return;
        auto keep = std::move(it->second);  // the signal's data stays valid until we return
        windows.erase(it);
        keep->backlog->gone = true;
        keep->backlog->held.clear();
        disconnect(*keep);
        if (crash_reload_first == keep.get()) {
            // The others waited for this one's page: they load theirs without it.
            crash_reload_first = nullptr;
            for (auto& [other_label, other] : windows) {
                if (other->reload_after_crash) reload_page(*other);
            }
        }
        if (keep->stage) gtk_widget_destroy(keep->stage);
        if (shutting_down) return;
        WindowEvent e{.kind = WindowEvent::Kind::destroyed, .label = label};
        dispatch(e);
        if (windows.empty()) request_exit(std::nullopt);
    }

    // The window's page is gone: its web process ended, or a new document replaced it.
    void page_gone(const WindowState& w) {
        WindowEvent e{.kind = WindowEvent::Kind::page_gone, .label = w.label};
        dispatch(e);
    }

    void dispatch(WindowEvent& e) {
        for (auto& hook : window_hooks) hook(e);
    }

    void dispatch(RunEvent& e) {
        for (auto& hook : run_hooks) hook(e);
    }

    // --- navigation ---------------------------------------------------------------

    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;  // responses: the default handling
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = target ? target : "";
        const bool ours = uri.starts_with(origin + "/") || uri == origin || uri == "about:blank";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Leaving the application's pages: a link the user followed opens outside.
        const bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                              webkit_navigation_action_is_user_gesture(action);
        if (!ours && followed) {
            if (auto opened = open_url(uri); !opened) {
                log::warn(k_log_target, "link not opened", {{"error", log::Display{opened.error()}}});
            }
        } else {
            log::debug(k_log_target, "navigation blocked", {{"url", uri}});
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    std::expected<void, std::string> open_url(std::string_view url) {
        GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
        std::string scheme = uri ? g_uri_get_scheme(uri) : "";
        if (uri) g_uri_unref(uri);
        for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
        if (scheme != "http" && scheme != "https" && scheme != "mailto") {
            return std::unexpected(fmt::format("only http, https and mailto links are opened, not {:?}", url));
        }
        if (options.url_opener) {
            options.url_opener(std::string(url));
            return {};
        }
        // The browser runs with the environment and limits the application started
        // with, not the settings it made for itself and its web processes.
        GAppLaunchContext* context = g_app_launch_context_new();
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string_view entry(*e);
            g_app_launch_context_unsetenv(context, std::string(entry.substr(0, entry.find('='))).c_str());
        }
        for (const std::string& entry : qx::started_environment()) {
            const auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            g_app_launch_context_setenv(context, entry.substr(0, eq).c_str(), entry.c_str() + eq + 1);
        }
        GError* error = nullptr;
        const std::string link(url);
        GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
        gboolean launched = FALSE;
        if (app != nullptr && G_IS_DESKTOP_APP_INFO(app)) {
            GList uris{const_cast<char*>(link.c_str()), nullptr, nullptr};
            launched = g_desktop_app_info_launch_uris_as_manager(
                G_DESKTOP_APP_INFO(app), &uris, context, G_SPAWN_SEARCH_PATH,
                [](gpointer) { qx::restore_started_realtime_limit(); }, nullptr, nullptr, nullptr, &error);
        } else {
            launched = g_app_info_launch_default_for_uri(link.c_str(), context, &error);
        }
        if (app != nullptr) g_object_unref(app);
        g_object_unref(context);
        if (!launched) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected(message);
        }
        return {};
    }

    // --- commands -----------------------------------------------------------------

    void on_message(WindowState& w, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
        Reply reply(std::make_shared<Reply::State>(raw_reply, jsc_value_get_context(value)));
        if (!jsc_value_is_string(value)) {
            reply.err(nlohmann::json{{"code", "invalid_argument"}, {"message", "malformed message"}});
            return;
        }
        char* text = jsc_value_to_string(value);
        auto call = parse_ipc_call(text ? text : "");
        g_free(text);
        if (!call) {
            reply.err(nlohmann::json{{"code", "invalid_argument"}, {"message", call.error()}});
            return;
        }
        const PageOrigin page_origin = page_is_ours(w.view) ? PageOrigin::app_assets : PageOrigin::other;
        if (!is_builtin_command(call->command)) {
            if (page_origin != PageOrigin::app_assets) {
                reply.err(nlohmann::json{{"code", "not_allowed"}, {"message", "commands are for the application's pages"}});
            } else if (!handler) {
                reply.err(nlohmann::json{{"code", "internal"}, {"message", "no command handler"}});
            } else {
                // A handler that throws fails the call ("internal") instead of the process;
                // its unanswered reply says so when it goes.
                try {
                    handler(CommandContext{w.label, call->command}, call->args, std::move(reply));
                } catch (const std::exception& e) {
                    log::error(k_log_target, "command failed",
                               {{"command", call->command}, {"error", log::Display{e.what()}}});
                }
            }
            return;
        }
        if (auto allowed = options.grants->check(w.label, call->command, page_origin); !allowed) {
            log::warn(k_log_target, "built-in command refused",
                      {{"window", w.label}, {"command", call->command}});
            reply.err(nlohmann::json{{"code", "not_allowed"}, {"message", allowed.error()}});
            return;
        }
        auto result = builtin(w, call->command, call->args);
        if (result) reply.ok(*result);
        else reply.err(nlohmann::json{{"code", result.error().code}, {"message", result.error().message}});
    }

    // The work area (the monitor less the panels) of the monitor that holds the window, or
    // else of the primary or first monitor, in the toolkit's units.
    static GdkRectangle work_area(GtkWindow* win) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle area{0, 0, G_MAXSHORT, G_MAXSHORT};
        if (monitor) gdk_monitor_get_workarea(monitor, &area);
        return area;
    }

    BuiltinResult builtin(WindowState& w, const std::string& cmd, const nlohmann::json& args) {
        GtkWindow* win = w.window;
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
        if (cmd == "event:listen") {
            auto event = args.find("event");
            if (event == args.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
                return std::unexpected(invalid("`event` must be a non-empty text"));
            }
            auto id = w.next_listener++;
            w.listeners[event->get<std::string>()].insert(id);
            return id;
        }
        if (cmd == "event:unlisten") {
            auto event = args.find("event");
            auto id = args.find("id");
            if (event == args.end() || !event->is_string() || id == args.end() || !id->is_number_integer()) {
                return std::unexpected(invalid("`event` and `id` are required"));
            }
            if (auto it = w.listeners.find(event->get_ref<const std::string&>()); it != w.listeners.end()) {
                it->second.erase(id->get<std::int64_t>());
                if (it->second.empty()) w.listeners.erase(it);
            }
            return nullptr;
        }
        if (cmd == "window:scale_factor") return scale;
        if (cmd == "window:outer_position" || cmd == "window:outer_size") {
            GdkRectangle frame{};
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
            if (gdk && gtk_widget_get_mapped(GTK_WIDGET(win))) {
                gdk_window_get_frame_extents(gdk, &frame);
            } else {
                gtk_window_get_position(win, &frame.x, &frame.y);
                gtk_window_get_size(win, &frame.width, &frame.height);
            }
            if (cmd == "window:outer_position") return nlohmann::json{{"x", frame.x * scale}, {"y", frame.y * scale}};
            return nlohmann::json{{"width", frame.width * scale}, {"height", frame.height * scale}};
        }
        if (cmd == "window:inner_size") {
            int width = 0, height = 0;
            gtk_window_get_size(win, &width, &height);
            return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
        }
        if (cmd == "window:set_size") {
            auto width = number_arg(args, "width", 1e5);
            auto height = number_arg(args, "height", 1e5);
            if (!width) return std::unexpected(width.error());
            if (!height) return std::unexpected(height.error());
            if (*width < 1 || *height < 1) return std::unexpected(invalid("the size must be at least 1 x 1"));
            // No larger than the work area of the window's monitor: a page cannot make a
            // window (and the web process's picture of it) bigger than the screen.
            const GdkRectangle area = work_area(win);
            const int iw = std::min(static_cast<int>(std::lround(*width)), std::max(1, area.width));
            const int ih = std::min(static_cast<int>(std::lround(*height)), std::max(1, area.height));
            if (!gtk_window_get_resizable(win)) gtk_widget_set_size_request(GTK_WIDGET(win), iw, ih);
            gtk_window_resize(win, iw, ih);
            return nullptr;
        }
        if (cmd == "window:set_position") {
            auto x = number_arg(args, "x", 1e6);
            auto y = number_arg(args, "y", 1e6);
            if (!x) return std::unexpected(x.error());
            if (!y) return std::unexpected(y.error());
            gtk_window_move(win, static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y)));
            return nullptr;
        }
        if (cmd == "window:hide") {
            gtk_widget_hide(GTK_WIDGET(win));
            return nullptr;
        }
        if (cmd == "window:is_visible") return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win)));
        if (cmd == "window:is_maximized") return static_cast<bool>(gtk_window_is_maximized(win));
        if (cmd == "window:is_focused") return static_cast<bool>(gtk_window_is_active(win));
        if (cmd == "window:is_decorated") return static_cast<bool>(gtk_window_get_decorated(win));
        if (cmd == "window:is_resizable") return static_cast<bool>(gtk_window_get_resizable(win));
        if (cmd == "window:title") return std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
        if (cmd == "window:start_dragging") {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
            return nullptr;
        }
        if (cmd == "window:internal_toggle_maximize") {
            const WindowConfig* def = options.config->window(w.label);
            if (def && (!def->resizable || !def->maximizable)) return nullptr;
            if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
            else gtk_window_maximize(win);
            return nullptr;
        }
        if (cmd == "app:name") return options.config->product_name;
        if (cmd == "app:version") return options.config->version;
        if (cmd == "app:identifier") return options.config->identifier;
        return std::unexpected(Failure{"not_found", fmt::format("unknown command {}", cmd)});
    }

    // --- events -------------------------------------------------------------------

    // Hands the payload (compact JSON text) to the listeners of `event` in the window
    // `label`, or in every window. The page runs one fixed function with the event and the
    // payload as its arguments, where a script made for each event would leave the page a
    // new program to parse and compile every time (a session's levels alone come 15 times
    // a second) and its script engine a growing cache of them.
    void emit(const std::string* label, const std::string& event, const std::string& payload_json) {
        if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) ||
            !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
            log::warn(k_log_target, "event not sent: its text is not UTF-8", {{"event", log::Display{event}}});
            return;
        }
        GVariant* args = nullptr;
        for (auto& [name, w] : windows) {
            if (label && name != *label) continue;
            auto it = w->listeners.find(event);
            if (it == w->listeners.end() || it->second.empty()) continue;
            EventBacklog& backlog = *w->backlog;
            if (backlog.unanswered >= k_max_unanswered_events) {
                if (!backlog.dropping) {
                    log::warn(k_log_target, "events dropped: the page does not answer",
                              {{"window", log::Display{name}}, {"unanswered", log::Display{std::to_string(backlog.unanswered)}}});
                }
                backlog.dropping = true;
                std::erase_if(backlog.held, [&](const auto& h) { return h.first == event; });
                backlog.held.emplace_back(event, payload_json);
                continue;
            }
            if (backlog.dropping) {
                log::info(k_log_target, "events sent again: the page answers", {{"window", log::Display{name}}});
                backlog.dropping = false;
            }
            if (!backlog.held.empty()) send_held(w->view, w->backlog);
            if (args == nullptr) args = g_variant_ref_sink(event_args(event, payload_json));
            send_event(w->view, w->backlog, args);
        }
        if (args != nullptr) g_variant_unref(args);
    }

    // --- run loop -----------------------------------------------------------------

    void request_exit(std::optional<int> code) {
        RunEvent requested{.kind = RunEvent::Kind::exit_requested, .exit_code = code};
        dispatch(requested);
        const int ending = code.value_or(0);
        bool ended_elsewhere = false;
        {
            std::lock_guard lock(end_mutex);
            if (requested.exit_prevented) {
                // The hooks finish their work and then exit with this request's code: an
                // end that cannot wait for them (the display's) keeps that code.
                if (!held_exit_code) held_exit_code = ending;
                return;
            }
            ended_elsewhere = exit_dispatched;
            if (!ended_elsewhere) {
                exit_code = ending;
                exit_dispatched = true;
            }
        }
        refuse_awaited();
        // Where the display's end (on another thread) gave the hooks the exit event, that
        // end ends the process: the loop ends, and run() waits for its last step.
        if (!ended_elsewhere) {
            RunEvent exit{.kind = RunEvent::Kind::exit, .exit_code = ending};
            dispatch(exit);
        }
        g_main_loop_quit(loop);
    }

    // The display is gone: nothing on screen can be done any more, and the toolkit would
    // end the process at once. An exit that cannot be held back (as when the process is
    // restarted): the hooks get the exit event, whose work (stopping what runs, storing
    // it) needs no window, then the process takes the last step every end takes and
    // ends with its exit code. No exit request goes out first: the work it would start
    // could still be running when the process ends. Runs inside Xlib's error path, on
    // the thread that met the broken connection.
    [[noreturn]] void display_lost() {
        log::warn(k_log_target, "the display is gone; quitting without it");
        refuse_awaited();
        bool dispatch_exit = false;
        int code = 0;
        {
            std::lock_guard lock(end_mutex);
            if (!exit_dispatched) {
                // An exit held back by the hooks ends now, with its code.
                exit_dispatched = dispatch_exit = true;
                exit_code = held_exit_code.value_or(exit_code);
            }
            code = exit_code;
        }
        if (dispatch_exit) {
            RunEvent exit{.kind = RunEvent::Kind::exit, .exit_code = code};
            dispatch(exit);
        }
        ::_exit(take_last_step(code));
    }

    int end_code() {
        std::lock_guard lock(end_mutex);
        return exit_code;
    }

    // The last step, once: the exit code it gives. A later caller (the display lost past
    // that step, or while it runs on another thread) gets the code the step gave, once
    // the step has ended; on the thread that runs the step (the display lost under it)
    // it gets its own code at once. A step that throws is logged and gives the code it
    // was given: the process still ends, and every caller waiting for it goes on.
    int take_last_step(int code) {
        refuse_awaited();
        std::unique_lock lock(last_step_mutex);
        if (last_step_thread) {
            if (*last_step_thread == std::this_thread::get_id()) return code;
            last_step_ended.wait(lock, [&] { return last_step_code.has_value(); });
            return *last_step_code;
        }
        last_step_thread = std::this_thread::get_id();
        const std::function<int(int)> step = last_step;  // run unlocked: it may take long
        lock.unlock();
        int ended = code;
        try {
            if (step) ended = step(code);
        } catch (const std::exception& e) {
            log::error(k_log_target, "the last step failed", {{"error", log::Display{e.what()}}});
        } catch (...) {
            log::error(k_log_target, "the last step failed", {{"error", log::Display{"not a std::exception"}}});
        }
        lock.lock();
        last_step_code = ended;
        last_step_ended.notify_all();
        return ended;
    }

    // The end has come: the main loop runs nothing more. The work block_on waits for is
    // dropped unrun, which breaks its promise, so that a thread waiting there (and the
    // last step that joins that thread) goes on; later block_on calls fail at once.
    // The waiter of the work the main thread runs now is answered too, from whichever
    // thread the end comes on: the main thread may never come back from that work (the
    // display lost under it, on this thread or after another thread met it first). The
    // work's own end and this answer claim the waiter's promise in turn (block_on), so
    // where the work ends at the same moment the waiter gets one answer, whichever
    // claims first; the work itself runs on to its end where it can.
    void refuse_awaited() {
        std::map<std::uint64_t, Awaited> dropped;  // dropped once unlocked
        std::function<void()> abandon;
        {
            std::lock_guard lock(awaited_mutex);
            awaited_refused = true;
            dropped.swap(awaited);
            abandon = std::exchange(running_abandon, nullptr);
        }
        if (abandon) abandon();
    }

    // Runs the block_on work `id`, unless the end came first.
    void run_awaited(std::uint64_t id) {
        std::function<void()> fn;
        {
            std::lock_guard lock(awaited_mutex);
            auto it = awaited.find(id);
            if (it == awaited.end()) return;
            fn = std::move(it->second.fn);
            running_abandon = std::move(it->second.abandon);
            awaited.erase(it);
        }
        fn();
        std::function<void()> done;  // let go of once unlocked
        std::lock_guard lock(awaited_mutex);
        done.swap(running_abandon);
    }

    // --- automation ---------------------------------------------------------------

    void automation_started(WebKitAutomationSession* session) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, options.config->package.name.c_str());
        const SemVer& v = options.config->package.version;
        webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                            static_cast<guint64>(v.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        if (automation_frames == 0) {
            automation_frames = g_timeout_add(k_automation_frame_ms, +[](gpointer self) -> gboolean {
                for (auto& [label, w] : static_cast<Impl*>(self)->windows) {
                    if (!gtk_widget_get_mapped(GTK_WIDGET(w->view))) continue;
                    webkit_web_view_evaluate_javascript(w->view, k_automation_frame_script, -1, k_automation_world,
                                                        nullptr, nullptr, nullptr, nullptr);
                }
                return G_SOURCE_CONTINUE;
            }, this);
        }
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                             return static_cast<Impl*>(self)->view_for_automation();
                         }),
                         this);
    }

    // The driver's browsing contexts: the application's windows in the order of the
    // window list, each handed over once.
    WebKitWebView* view_for_automation() {
        for (const auto& def : options.config->windows) {
            WindowState* w = find(def.label);
            if (!w) {
                if (!create_window(def.label)) continue;
                w = find(def.label);
            }
            if (w->handed_to_automation) continue;
            w->handed_to_automation = true;
            // A window defined hidden stays as the application keeps it (the tray
            // window is never shown); its page is driven all the same.
            if (def.visible) gtk_widget_show(GTK_WIDGET(w->window));
            return w->view;
        }
        return nullptr;
    }

    // The first member, so the last destroyed: the quit signals stay held (run) until
    // every other part of the application has gone.
    QuitSignalsHeld quit_signals_held;
    ApplicationOptions options;
    AssetServer server;
    std::thread::id main_thread;
    GMainLoop* loop = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;  // shared by every view
    std::string origin;
    bool automation = false;
    guint automation_frames = 0;  // the source of the frames under automation
    bool shutting_down = false;
    // The end: the main thread's exit requests and the display's end (on whichever thread
    // meets it) meet here.
    std::mutex end_mutex;
    bool exit_dispatched = false;         // the hooks have had the exit event; guarded by end_mutex
    std::optional<int> held_exit_code;    // the first exit request held back; guarded by end_mutex
    int exit_code = 0;                    // the end's code; guarded by end_mutex
    std::function<int(int)> last_step;       // the process's last step (on_last_step); guarded by last_step_mutex
    std::mutex last_step_mutex;
    std::condition_variable last_step_ended;
    std::optional<std::thread::id> last_step_thread;  // who takes the last step; guarded by last_step_mutex
    std::optional<int> last_step_code;                // what it gave, once it has ended; guarded by last_step_mutex
    std::mutex awaited_mutex;
    struct Awaited {
        std::function<void()> fn;       // the work
        std::function<void()> abandon;  // answers its waiter where the work can never end
    };
    std::map<std::uint64_t, Awaited> awaited;  // block_on's work, queued; guarded by awaited_mutex
    std::function<void()> running_abandon;     // that of the work running now; guarded by awaited_mutex
    std::uint64_t next_awaited = 0;                          // guarded by awaited_mutex
    bool awaited_refused = false;  // the end has come (refuse_awaited); guarded by awaited_mutex
    WindowState* crash_reload_first = nullptr;  // the view loading first after the web process ended
    CrashReloadLimit crash_reloads;  // how often the pages may reload after the web process ended
    guint crash_reload_source = 0;  // the source of the reload to come (soon, or after a pause)
    GtkWidget* paused_notice = nullptr;  // the dialog that says so while the pages wait out a pause
    CommandHandler handler;
    std::vector<std::function<void(WindowEvent&)>> window_hooks;
    std::vector<std::function<void(RunEvent&)>> run_hooks;
    std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows;
    // Destroyed before the other members: a display lost from then on ends the process
    // as the toolkit would.
    std::unique_ptr<detail::DisplayLossWatch> display_loss;
};

Application::Application(ApplicationOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Application::~Application() = default;

std::expected<void, std::string> Application::create_window(std::string_view label) {
    return impl_->create_window(label);
}

bool Application::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

void Application::show_window(std::string_view label) {
    if (auto* w = impl_->find(label)) {
        gtk_window_deiconify(w->window);
        gtk_window_present(w->window);
    }
}

void Application::hide_window(std::string_view label) {
    if (auto* w = impl_->find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
}

bool Application::is_window_visible(std::string_view label) const {
    auto* w = impl_->find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
}

void Application::close_window(std::string_view label) {
    auto* w = impl_->find(label);
    if (w && impl_->close_requested(w->label)) gtk_widget_destroy(GTK_WIDGET(w->window));
}

std::string Application::origin() const { return impl_->origin; }

void Application::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void Application::on_window_event(std::function<void(WindowEvent&)> hook) {
    impl_->window_hooks.push_back(std::move(hook));
}

void Application::on_run_event(std::function<void(RunEvent&)> hook) { impl_->run_hooks.push_back(std::move(hook)); }

void Application::on_last_step(std::function<int(int exit_code)> step) {
    // The display's end may take the last step on another thread at any time.
    std::function<int(int)> old;  // let go of once unlocked
    std::lock_guard lock(impl_->last_step_mutex);
    old = std::exchange(impl_->last_step, std::move(step));
}

void Application::emit(std::string_view event, const nlohmann::json& payload) {
    emit_text(event, json_text(payload));
}

void Application::emit_text(std::string_view event, std::string payload_json) {
    post([impl = impl_.get(), event = std::string(event), payload = std::move(payload_json)] {
        impl->emit(nullptr, event, payload);
    });
}

void Application::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    post([impl = impl_.get(), label = std::string(label), event = std::string(event), payload = json_text(payload)] {
        impl->emit(&label, event, payload);
    });
}

// Posted work runs only while the application exists; work still queued when it is
// destroyed is dropped unrun (a waiting block_on then sees a broken promise).
void Application::post(std::function<void()> fn) {
    idle([weak = std::weak_ptr(impl_), fn = std::move(fn)] {
        if (weak.lock()) fn();
    });
}

void Application::post_awaited(std::function<void()> fn, std::function<void()> abandon) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(impl_->awaited_mutex);
        if (impl_->awaited_refused) return;  // `fn` goes unrun, after the lock
        id = impl_->next_awaited++;
        impl_->awaited.emplace(id, Impl::Awaited{std::move(fn), std::move(abandon)});
    }
    post([impl = impl_.get(), id] { impl->run_awaited(id); });
}

bool Application::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

int Application::run() {
    // Windows defined to be created at start-up appear before the loop runs.
    for (const auto& def : impl_->options.config->windows) {
        if (def.create && !has_window(def.label)) {
            if (auto created = impl_->create_window(def.label); !created) {
                log::error(k_log_target, "window not created", {{"error", log::Display{created.error()}}});
            }
        }
    }
    // A quit from the system (SIGTERM, SIGINT, SIGHUP) is an exit request like any
    // other, so the run-event hooks may hold it back and finish their work first; the
    // loop runs the request, never the signal handler.
    struct SystemQuit {
        Impl* impl;
        const char* name;
    };
    std::vector<std::unique_ptr<SystemQuit>> quits;
    std::vector<guint> sources;
    for (auto [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        quits.push_back(std::make_unique<SystemQuit>(SystemQuit{impl_.get(), name}));
        sources.push_back(g_unix_signal_add(
            signal,
            +[](gpointer data) -> gboolean {
                auto* quit = static_cast<SystemQuit*>(data);
                log::info(k_log_target, "quit requested by the system", {{"signal", log::Display{quit->name}}});
                quit->impl->request_exit(std::nullopt);
                return G_SOURCE_CONTINUE;
            },
            quits.back().get()));
    }
    // The end of the desktop session, where a session manager announces it, likewise.
    detail::SessionEndWatch session_end(impl_->options.config->identifier,
                                        [impl = impl_.get()] { impl->request_exit(std::nullopt); });
    RunEvent ready{.kind = RunEvent::Kind::ready};
    impl_->dispatch(ready);
    g_main_loop_run(impl_->loop);
    session_end.finish();
    // The quit signals stay caught (and are then ignored) until the last step has ended:
    // without its sources a second one would end the process at once, under that step.
    // From then on they are held, unanswered, until the application is destroyed, so that
    // one that comes while it is torn down does not end the process with its status.
    const int code = impl_->take_last_step(impl_->end_code());
    impl_->quit_signals_held.hold({SIGTERM, SIGINT, SIGHUP});
    for (guint source : sources) g_source_remove(source);
    return code;
}

void Application::exit(int code) {
    post([impl = impl_.get(), code] { impl->request_exit(code); });
}

std::expected<void, std::string> Application::open_url(std::string_view url) { return impl_->open_url(url); }

void* Application::native_window(std::string_view label) const {
    auto* w = impl_->find(label);
    return w ? w->window : nullptr;
}

void* Application::native_web_view(std::string_view label) const {
    auto* w = impl_->find(label);
    return w ? w->view : nullptr;
}

}  // namespace qx::kit
