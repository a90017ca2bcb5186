// The global hotkeys on a virtual X display: keys pressed through XTest reach the
// engine through real key grabs, and a combination that another client holds is refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_stub.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/commands/start_hotkeys.hpp"
#include "qx/desktop/shell/hotkey_service.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/product_config.hpp"
#include "qx/testing/log_capture.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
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
        send(sym, down);
        XSync(display_, False);
    }
    // Switches the server's key auto-repeat on or off (for every client).
    void auto_repeat(bool on) {
        if (on) {
            XAutoRepeatOn(display_);
        } else {
            XAutoRepeatOff(display_);
        }
        XSync(display_, False);
    }
    // Sends the key without waiting for the server to have handled it.
    void send(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
        XFlush(display_);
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

// The ids of this process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
    return ids;
}

// The threads in `now` that were not in `before` (threads of other parts of the process
// may end meanwhile; only the new ones are the facility's).
std::set<std::string> started_since(const std::set<std::string>& before, const std::set<std::string>& now) {
    std::set<std::string> started;
    std::ranges::set_difference(now, before, std::inserter(started, started.end()));
    return started;
}

// Closing the facility ends its event thread before it returns (the application closes
// it on every exit, also on one that ends the process at once), and refuses new
// registrations; its destructor after that has nothing left to end.
TEST(HotkeysGui, ClosingEndsTheEventThread) {
    const std::set<std::string> before = thread_ids();
    auto made = kit::create_x11_global_shortcuts();
    ASSERT_TRUE(made);
    const std::set<std::string> event_thread = started_since(before, thread_ids());
    ASSERT_EQ(event_thread.size(), 1U);
    const kit::Shortcut shortcut{kit::kControl | kit::kAlt, "KeyZ"};
    ASSERT_TRUE((*made)->register_shortcut(shortcut).has_value());
    (*made)->close();
    EXPECT_FALSE(thread_ids().contains(*event_thread.begin()));
    auto refused = (*made)->register_shortcut({kit::kControl | kit::kAlt, "KeyW"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the global shortcuts are closed");
    (*made)->close();  // again: nothing
    made->reset();
    EXPECT_FALSE(thread_ids().contains(*event_thread.begin()));
}

// The descriptors of this process that a program it starts would inherit.
std::size_t inheritable_descriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) ++n;
    }
    return n;
}

// The facility's display connection and its wake pipe stay in this process: the web
// processes, the network process and programs started for the user get none of them.
TEST(HotkeysGui, ProgramsStartedMeanwhileInheritNoneOfItsDescriptors) {
    const std::size_t before = inheritable_descriptors();
    auto made = kit::create_x11_global_shortcuts();
    ASSERT_TRUE(made);
    EXPECT_EQ(inheritable_descriptors(), before);
    (*made)->close();
}

// The owner may let go of the facility from inside a shortcut's handler (the hotkey
// service's handler holds the service, which owns the facility, while it runs): the
// facility is then destroyed on its own event thread, which must not try to join itself.
TEST(HotkeysGui, AHandlerMayLetGoOfTheLastOwner) {
    auto made = kit::create_x11_global_shortcuts();
    ASSERT_TRUE(made);
    const kit::Shortcut shortcut{kit::kControl | kit::kAlt, "KeyY"};
    ASSERT_TRUE((*made)->register_shortcut(shortcut).has_value());
    auto owner = std::make_shared<std::shared_ptr<kit::GlobalShortcuts>>(std::move(*made));
    std::mutex m;
    std::condition_variable cv;
    bool let_go = false;
    (*owner)->set_handler([owner, &m, &cv, &let_go](const kit::Shortcut&, kit::ShortcutState) {
        owner->reset();  // the last owner: the facility goes while its handler runs
        std::lock_guard lock(m);
        let_go = true;
        cv.notify_all();
    });

    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_y, true);
    keyboard.key(XK_y, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Control_L, false);
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return let_go; }));
}

// A shortcut registered (or given back) by another thread as one is pressed: the
// request's round trips may read what the server sent meanwhile (the press among it) into
// the connection's queue, where the event thread, asleep on the socket, would not look
// until the next event came, the key's release. The press must come while the key is
// still held.
TEST(HotkeysGui, APressReadByAnotherThreadsRequestComesWhileHeld) {
    // All on one processor (the threads made from here on inherit it), as on a busy
    // machine: the thread that wakes first on the socket's data reads it all, and the
    // other one finds the socket empty.
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    struct Restore {
        cpu_set_t set;
        ~Restore() { (void)::sched_setaffinity(0, sizeof set, &set); }
    } restore{all};
    // The facility is made on a thread of the idle scheduling class, which its event
    // thread inherits: when the socket's data wakes both, the requesting thread runs
    // first and reads it all, and the event thread finds the socket empty.
    std::expected<std::unique_ptr<kit::GlobalShortcuts>, std::string> made = std::unexpected(std::string("not made"));
    std::thread maker([&] {
        const sched_param idle{};
        if (::sched_setscheduler(0, SCHED_IDLE, &idle) != 0) {
            made = std::unexpected(std::string("no idle scheduling class"));
            return;
        }
        made = kit::create_x11_global_shortcuts();
    });
    maker.join();
    ASSERT_TRUE(made) << made.error();
    auto& shortcuts = **made;
    const kit::Shortcut held{kit::kControl | kit::kAlt, "KeyP"};
    ASSERT_TRUE(shortcuts.register_shortcut(held).has_value());
    std::mutex m;
    std::condition_variable cv;
    std::vector<kit::ShortcutState> seen;
    shortcuts.set_handler([&](const kit::Shortcut&, kit::ShortcutState state) {
        std::lock_guard lock(m);
        seen.push_back(state);
        cv.notify_all();
    });
    const auto wait_for = [&](std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= n; });
    };

    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    // Without auto-repeat, nothing but the release follows a held key's press on the
    // socket (a repeat would wake the event thread too, some 660 ms later).
    keyboard.auto_repeat(false);
    struct RepeatAgain {
        Keyboard& keyboard;
        ~RepeatAgain() { keyboard.auto_repeat(true); }
    } repeat_again{keyboard};
    std::size_t rounds = 0;
    for (; rounds < 40; ++rounds) {
        keyboard.key(XK_Control_L, true);
        keyboard.key(XK_Alt_L, true);
        // The press goes out without waiting, to reach the socket while the request below
        // waits there for its replies: a registration in even rounds, its undoing in odd ones.
        keyboard.send(XK_p, true);
        const kit::Shortcut other{kit::kControl | kit::kAlt, "F" + std::to_string(rounds / 2 % 12 + 1)};
        const auto done = rounds % 2 == 0 ? shortcuts.register_shortcut(other) : shortcuts.unregister_shortcut(other);
        EXPECT_TRUE(done.has_value()) << done.error();
        const bool pressed = wait_for(2 * rounds + 1);
        keyboard.key(XK_p, false);
        keyboard.key(XK_Alt_L, false);
        keyboard.key(XK_Control_L, false);
        if (!pressed || !wait_for(2 * rounds + 2)) break;
    }
    EXPECT_EQ(rounds, 40U) << "a press came only with its release";
}

// The keyboard by XKB key names (the physical keys), read afresh from the server.
class PhysicalKeyboard {
public:
    PhysicalKeyboard() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        desc_ = XkbGetMap(display_, 0, XkbUseCoreKbd);
        if (desc_ != nullptr) XkbGetNames(display_, XkbKeyNamesMask, desc_);
    }
    ~PhysicalKeyboard() {
        if (desc_ != nullptr) XkbFreeKeyboard(desc_, 0, True);
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    PhysicalKeyboard(const PhysicalKeyboard&) = delete;
    PhysicalKeyboard& operator=(const PhysicalKeyboard&) = delete;

    // The key code of the key named so (<AD06>), 0 when there is none.
    [[nodiscard]] int code(const char* name) const {
        if (desc_ == nullptr || desc_->names == nullptr || desc_->names->keys == nullptr) return 0;
        for (int k = desc_->min_key_code; k <= desc_->max_key_code; ++k) {
            if (std::strncmp(desc_->names->keys[k].name, name, XkbKeyNameLength) == 0) return k;
        }
        return 0;
    }
    // Ctrl+Alt with the key named so, pressed and released.
    void press_with_ctrl_alt(const char* name) {
        for (int k : {code("LCTL"), code("LALT"), code(name)}) XTestFakeKeyEvent(display_, k, True, CurrentTime);
        for (int k : {code(name), code("LALT"), code("LCTL")}) XTestFakeKeyEvent(display_, k, False, CurrentTime);
        XSync(display_, False);
    }

private:
    Display* display_;
    XkbDescPtr desc_ = nullptr;
};

// The shortcuts pressed, as the facility reports them.
struct Pressed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> keys;

    void add(const kit::Shortcut& s) {
        std::lock_guard lock(mutex);
        keys.push_back(s.key);
        changed.notify_all();
    }
    // What came until `n` presses arrived or the bound passed.
    std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, bound, [&] { return keys.size() >= n; });
        return keys;
    }
};

// Each test sets the keyboard it needs and leaves the usual one behind.
class KeyboardLayouts : public ::testing::Test {
protected:
    static void set_keyboard(const std::string& arguments) {
        ASSERT_EQ(std::system(("setxkbmap -rules evdev -model pc105 " + arguments).c_str()), 0) << arguments;
    }
    void TearDown() override { set_keyboard("-layout us -keycodes evdev"); }

    // A facility on this keyboard with Ctrl+Alt+`key` registered; its presses go to `pressed`.
    std::unique_ptr<kit::GlobalShortcuts> registered(const std::string& keyboard, const char* key) {
        set_keyboard(keyboard);
        auto made = kit::create_x11_global_shortcuts();
        EXPECT_TRUE(made.has_value());
        if (!made) return nullptr;
        (*made)->set_handler([this](const kit::Shortcut& s, kit::ShortcutState state) {
            if (state == kit::ShortcutState::pressed) pressed.add(s);
        });
        EXPECT_TRUE((*made)->register_shortcut({kit::kControl | kit::kAlt, key}).has_value());
        return std::move(*made);
    }

    Pressed pressed;
};

// A shortcut names a place on the keyboard: on a German keyboard KeyY is the key right of
// T (where the German layout prints Z), not the key that types y.
TEST_F(KeyboardLayouts, AShortcutIsThePhysicalKeyWhateverTheLayout) {
    auto shortcuts = registered("-layout de", "KeyY");
    ASSERT_NE(shortcuts, nullptr);
    PhysicalKeyboard keyboard;
    keyboard.press_with_ctrl_alt("AD06");  // the key of KeyY
    EXPECT_EQ(pressed.wait_for(1), std::vector<std::string>{"KeyY"});
    keyboard.press_with_ctrl_alt("AB01");  // types y on this layout: not the shortcut
    EXPECT_EQ(pressed.wait_for(2, std::chrono::milliseconds(300)), std::vector<std::string>{"KeyY"});
}

// A new keyboard map moves keys (here the arrow keys, between two key-code sets): the
// grabs follow them.
TEST_F(KeyboardLayouts, ANewKeyboardMapIsGrabbedAnew) {
    auto shortcuts = registered("-layout us -keycodes evdev", "ArrowUp");
    ASSERT_NE(shortcuts, nullptr);
    const int before = PhysicalKeyboard().code("UP");
    PhysicalKeyboard().press_with_ctrl_alt("UP");
    ASSERT_EQ(pressed.wait_for(1), std::vector<std::string>{"ArrowUp"});

    set_keyboard("-layout us -keycodes xfree86");
    ASSERT_NE(PhysicalKeyboard().code("UP"), before);  // the key has another code now
    // The facility re-grabs on its own thread once the server has told it: pressed until
    // it answers, within a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pressed.wait_for(2, std::chrono::milliseconds(100)).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        PhysicalKeyboard().press_with_ctrl_alt("UP");
    }
    EXPECT_EQ(pressed.wait_for(2), (std::vector<std::string>{"ArrowUp", "ArrowUp"}));
}

// A new keyboard map puts a shortcut's key where another program already holds the
// combination: the shortcut goes off, and the log says which one and why.
TEST_F(KeyboardLayouts, ARefusedGrabOnANewKeyboardMapIsLogged) {
    // The other program, connected throughout (a server whose last client leaves
    // starts afresh, with its first keyboard map).
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    set_keyboard("-layout us -keycodes evdev");
    const int before = PhysicalKeyboard().code("UP");
    set_keyboard("-layout us -keycodes xfree86");
    const int moved_to = PhysicalKeyboard().code("UP");
    ASSERT_NE(moved_to, before);
    XGrabKey(other, moved_to, ControlMask | Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    testing::LogCapture log;
    auto shortcuts = registered("-layout us -keycodes evdev", "ArrowUp");
    ASSERT_NE(shortcuts, nullptr);
    set_keyboard("-layout us -keycodes xfree86");
    const char* message = "shortcut is off: it could not be grabbed again on the new keyboard map";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.find(message).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto lines = log.find(message);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    ASSERT_NE(lines[0].field("shortcut"), nullptr);
    EXPECT_EQ(*lines[0].field("shortcut"), "Ctrl+Alt+ArrowUp");
    ASSERT_NE(lines[0].field("error"), nullptr);
    EXPECT_EQ(*lines[0].field("error"), "Ctrl+Alt+ArrowUp is already taken by another program");
    XCloseDisplay(other);
}

}  // namespace
}  // namespace qx::desktop
