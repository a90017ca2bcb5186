#include "gtk/session_end_watch.hpp"

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "qx/log.hpp"

namespace qx::kit::detail {
namespace {

constexpr std::string_view k_log_target = "qx_kit::app";
constexpr int kCallTimeoutMs = 2000;
// The signals before the registration's answer that wait for it: the newest few of those
// the watch acts on. The manager's own one comes right behind its answer; any number of
// others (from whatever owns the manager's name) is no reason to hold more.
constexpr std::size_t kMaxEarlySignals = 4;

// The signals the watch acts on.
bool watched(std::string_view signal) {
    return signal == "QueryEndSession" || signal == "EndSession" || signal == "Stop";
}

// A session manager's client protocol on the session bus: where the manager is, the
// interface of its RegisterClient and UnregisterClient, and the interface of the client
// objects whose signals ask and end and whose EndSessionResponse answers. GNOME's and
// Xfce's managers speak the same protocol under their own names.
struct Protocol {
    const char* name;
    const char* path;
    const char* manager_interface;
    const char* client_interface;
};

constexpr Protocol kProtocols[] = {
    {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
     "org.gnome.SessionManager.ClientPrivate"},
    {"org.xfce.SessionManager", "/org/xfce/SessionManager", "org.xfce.Session.Manager", "org.xfce.Session.Client"},
};

}  // namespace

// The client of one session manager.
struct SessionEndWatch::State {
    Protocol protocol;
    std::string app_id;
    std::function<void()> on_end;
    GCancellable* cancel = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    std::string client;               // the client's object path once registered
    guint subscription = 0;
    std::deque<std::pair<std::string, std::string>> early;  // (path, signal) before the registration's answer
    bool ending = false;              // the manager ended the session: answer it at the end

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        g_cancellable_cancel(cancel);
        unsubscribe();
        if (bus) g_object_unref(bus);
        g_object_unref(cancel);
    }

    // Stops listening: the registration failed or went unanswered, so no signal can be
    // this client's.
    void unsubscribe() {
        if (bus && subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = 0;
        early.clear();
    }

    // Tells the manager that this client agrees (to the query) or is done (after the end).
    void respond() const {
        if (!bus || client.empty()) return;
        g_dbus_connection_call(bus, protocol.name, client.c_str(), protocol.client_interface, "EndSessionResponse",
                               g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               kCallTimeoutMs, nullptr, nullptr, nullptr);
    }

    void on_signal(std::string_view name) {
        if (name == "QueryEndSession") {
            respond();
        } else if (name == "EndSession" || name == "Stop") {
            log::info(k_log_target, "quit requested by the session manager",
                      {{"manager", log::Display{protocol.name}}, {"signal", log::Display{std::string(name)}}});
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
            bus, protocol.name, protocol.client_interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* signal, GVariant*,
                gpointer data) {
                auto* self = static_cast<State*>(data);
                const std::string_view name = signal ? signal : "";
                if (!watched(name)) return;
                const std::string_view at = path ? path : "";
                if (self->client.empty()) {
                    if (self->early.size() == kMaxEarlySignals) self->early.pop_front();
                    self->early.emplace_back(std::string(at), std::string(name));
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

namespace {

// Registers `state` with its manager once the session bus is there.
void start(const std::shared_ptr<SessionEndWatch::State>& state) {
    using State = SessionEndWatch::State;
    // The callbacks hold a weak reference: a watch that is gone ignores late answers.
    auto* weak = new std::weak_ptr<State>(state);
    g_bus_get(G_BUS_TYPE_SESSION, state->cancel,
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
                  const Protocol& p = state->protocol;
                  g_dbus_connection_call(
                      bus, p.name, p.path, p.manager_interface, "RegisterClient",
                      g_variant_new("(ss)", state->app_id.c_str(), startup ? startup : ""), G_VARIANT_TYPE("(o)"),
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, state->cancel,
                      +[](GObject* source, GAsyncResult* res, gpointer weak_data) {
                          std::unique_ptr<std::weak_ptr<State>> w(static_cast<std::weak_ptr<State>*>(weak_data));
                          GError* error = nullptr;
                          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                          auto st = w->lock();
                          if (!reply) {
                              // No such session manager on this desktop (or one that does not
                              // answer): nothing to watch, nothing more to listen to.
                              if (st) {
                                  log::debug(k_log_target, "no session manager",
                                             {{"manager", log::Display{st->protocol.name}},
                                              {"error", log::Display{error->message}}});
                                  st->unsubscribe();
                              }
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

}  // namespace

SessionEndWatch::SessionEndWatch(std::string app_id, std::function<void()> on_end) {
    for (const Protocol& protocol : kProtocols) {
        auto state = std::make_shared<State>();
        state->protocol = protocol;
        state->app_id = app_id;
        state->on_end = on_end;
        start(state);
        states_.push_back(std::move(state));
    }
}

SessionEndWatch::~SessionEndWatch() { finish(); }

void SessionEndWatch::finish() {
    for (const auto& state : states_) {
        auto& s = *state;
        if (!s.bus || s.client.empty()) continue;
        if (s.ending) {
            s.respond();
        } else {
            g_dbus_connection_call(s.bus, s.protocol.name, s.protocol.path, s.protocol.manager_interface,
                                   "UnregisterClient", g_variant_new("(o)", s.client.c_str()), nullptr,
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr, nullptr);
        }
        g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
        s.client.clear();
    }
}

}  // namespace qx::kit::detail
