// The global hotkeys on a virtual X display: keys pressed through XTest reach the
// engine through real key grabs, and a combination that another client holds is refused.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_stub.hpp"
#include "qx/desktop/command_dispatcher.hpp"
#include "qx/desktop/hotkey_service.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/product_config.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qx::desktop {
namespace {

// Records push-to-talk from the facility's event thread.
class PushToTalkEngine final : public test::QuietEngine {
public:
    void set_push_to_talk(bool pressed) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(pressed);
        changed_.notify_all();
    }

    // The calls once there are `n` of them (or what came within a generous bound).
    std::vector<bool> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> calls_;
};

// Presses keys as a user would, through the XTest extension.
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {}
    ~Keyboard() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    [[nodiscard]] bool ok() const { return display_ != nullptr; }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
};

TEST(HotkeysGui, PushToTalkThroughAKeyGrab) {
    kit::Application app({.config = &kit::product_config(), .grants = &kit::product_grants()});
    boost::asio::io_context io;
    CommandDispatcher d(io.get_executor());
    auto engine = std::make_shared<PushToTalkEngine>();
    d.states().manage_engine(engine);
    auto service = start_hotkeys(app, d, io.get_executor());
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(app.state<HotkeyService>(), service);
    EXPECT_EQ(service->entries().size(), 5U);

    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    // Alt+Space held (the second press is a repeat), then released.
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    keyboard.key(XK_space, true);
    keyboard.key(XK_space, false);
    keyboard.key(XK_Alt_L, false);
    EXPECT_EQ(engine->wait_for(2), (std::vector<bool>{true, false}));

    // With NumLock on the grab still matches.
    keyboard.key(XK_Num_Lock, true);
    keyboard.key(XK_Num_Lock, false);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    keyboard.key(XK_space, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Num_Lock, true);
    keyboard.key(XK_Num_Lock, false);
    EXPECT_EQ(engine->wait_for(4), (std::vector<bool>{true, false, true, false}));

    // Letting go of Alt before Space still ends the press.
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_space, false);
    EXPECT_EQ(engine->wait_for(6), (std::vector<bool>{true, false, true, false, true, false}));
}

TEST(HotkeysGui, ACombinationHeldElsewhereIsTaken) {
    auto other = kit::create_x11_global_shortcuts();
    auto ours = kit::create_x11_global_shortcuts();
    ASSERT_TRUE(other && ours);
    const kit::Shortcut shortcut{kit::kControl | kit::kAlt, "KeyX"};
    ASSERT_TRUE((*other)->register_shortcut(shortcut).has_value());
    auto refused = (*ours)->register_shortcut(shortcut);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Ctrl+Alt+KeyX is already taken by another program");
    // Given back, it is free again.
    ASSERT_TRUE((*other)->unregister_shortcut(shortcut).has_value());
    EXPECT_TRUE((*ours)->register_shortcut(shortcut).has_value());
    EXPECT_FALSE((*ours)->unregister_shortcut({kit::kAlt, "KeyQ"}).has_value());
}

}  // namespace
}  // namespace qx::desktop
