#pragma once

// The end of the desktop session, as the session manager announces it on the session
// bus (org.gnome.SessionManager or org.xfce.SessionManager, where the desktop runs one;
// both speak the same client protocol, and each is listened to): the application registers
// as a client, agrees when the manager asks whether the session may end, and turns the
// end itself (or the manager's "stop") into an exit request, so that the application
// leaves through its own quit sequence. The manager is told that the client is done
// once the loop is about to end; a client that quits on its own unregisters.
//
//     SessionEndWatch watch("io.example.app", [&] { request_exit(); });
//     g_main_loop_run(loop);
//     watch.finish();
//
// Only the manager's QueryEndSession, EndSession and Stop count; the few that come before
// the registration's answer wait for it. A registration that fails or goes unanswered
// ends the listening.
//
// Main thread only; everything runs on the default main context. Without a session bus
// or a session manager it does nothing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx::kit::detail {

class SessionEndWatch {
public:
    SessionEndWatch(std::string app_id, std::function<void()> on_end);
    ~SessionEndWatch();
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;

    // The loop has ended: answers a pending end of the session, or unregisters.
    void finish();

    struct State;

private:
    std::vector<std::shared_ptr<State>> states_;  // one client per session manager
};

}  // namespace qx::kit::detail
