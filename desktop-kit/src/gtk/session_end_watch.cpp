#include "gtk/session_end_watch.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "qx/log.hpp"

namespace qx::kit::detail {
namespace {

constexpr std::string_view k_log_target = "qx_kit::app";
constexpr const char* kManager = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
constexpr int kCallTimeoutMs = 2000;

}  // namespace

struct SessionEndWatch::State {
    std::string app_id;
    std::function<void()> on_end;
    GCancellable* cancel = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    std::string client;               // the client's object path once registered
    guint subscription = 0;
    std::vector<std::pair<std::string, std::string>> early;  // (path, signal) before the registration's answer
    bool ending = false;              // the manager ended the session: answer it at the end

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        g_cancellable_cancel(cancel);
        if (bus && subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (bus) g_object_unref(bus);
        g_object_unref(cancel);
    }

    // Tells the manager that this client agrees (to the query) or is done (after the end).
    void respond() const {
        if (!bus || client.empty()) return;
        g_dbus_connection_call(bus, kManager, client.c_str(), kClientInterface, "EndSessionResponse",
                               g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               kCallTimeoutMs, nullptr, nullptr, nullptr);
    }

    void on_signal(std::string_view name) {
        if (name == "QueryEndSession") {
            respond();
        } else if (name == "EndSession" || name == "Stop") {
            log::info(k_log_target, "quit requested by the session manager", {{"signal", log::Display{std::string(name)}}});
            ending = ending || name == "EndSession";
            if (on_end) on_end();
        }
    }

    // Listens to the manager's signals to clients before registering: a manager may ask
    // at once after the registration's answer, and a signal that reaches the connection
    // before its subscription is dropped there. Only this client's object path counts;
    // a signal that comes before the answer names it waits for it.
    void subscribe() {
        subscription = g_dbus_connection_signal_subscribe(
            bus, kManager, kClientInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal, GVariant*,
                gpointer data) {
                auto* self = static_cast<State*>(data);
                const std::string at = path ? path : "";
                const std::string name = signal ? signal : "";
                if (self->client.empty()) {
                    self->early.emplace_back(at, name);
                } else if (at == self->client) {
                    self->on_signal(name);
                }
            },
            this, nullptr);
    }

    void registered(const std::string& path) {
        client = path;
        auto waiting = std::exchange(early, {});
        for (const auto& [at, name] : waiting) {
            if (at == client) on_signal(name);
        }
    }
};

SessionEndWatch::SessionEndWatch(std::string app_id, std::function<void()> on_end) : state_(std::make_shared<State>()) {
    state_->app_id = std::move(app_id);
    state_->on_end = std::move(on_end);
    // The callbacks hold a weak reference: a watch that is gone ignores late answers.
    auto* weak = new std::weak_ptr<State>(state_);
    g_bus_get(G_BUS_TYPE_SESSION, state_->cancel,
              +[](GObject*, GAsyncResult* result, gpointer data) {
                  std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
                  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
                  auto state = weak->lock();
                  if (!state || !bus) {
                      if (bus) g_object_unref(bus);
                      return;
                  }
                  state->bus = bus;
                  state->subscribe();
                  const char* startup = std::getenv("DESKTOP_AUTOSTART_ID");
                  g_dbus_connection_call(
                      bus, kManager, kManagerPath, kManager, "RegisterClient",
                      g_variant_new("(ss)", state->app_id.c_str(), startup ? startup : ""), G_VARIANT_TYPE("(o)"),
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, state->cancel,
                      +[](GObject* source, GAsyncResult* res, gpointer weak_data) {
                          std::unique_ptr<std::weak_ptr<State>> w(static_cast<std::weak_ptr<State>*>(weak_data));
                          GError* error = nullptr;
                          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                          auto st = w->lock();
                          if (!reply) {
                              // No session manager on this desktop: nothing to watch.
                              if (st) log::debug(k_log_target, "no session manager", {{"error", log::Display{error->message}}});
                              g_clear_error(&error);
                              return;
                          }
                          const gchar* path = nullptr;
                          g_variant_get(reply, "(&o)", &path);
                          if (st) st->registered(path);
                          g_variant_unref(reply);
                      },
                      new std::weak_ptr<State>(*weak));
              },
              weak);
}

SessionEndWatch::~SessionEndWatch() { finish(); }

void SessionEndWatch::finish() {
    auto& s = *state_;
    if (!s.bus || s.client.empty()) return;
    if (s.ending) {
        s.respond();
    } else {
        g_dbus_connection_call(s.bus, kManager, kManagerPath, kManager, "UnregisterClient",
                               g_variant_new("(o)", s.client.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               kCallTimeoutMs, nullptr, nullptr, nullptr);
    }
    g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
    s.client.clear();
}

}  // namespace qx::kit::detail
