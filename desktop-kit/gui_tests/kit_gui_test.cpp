// The kit's real windows and web views on a virtual display: pages served from the
// fixture asset table call commands through the injected bridge and get events.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "fixture_assets.hpp"
#include "ui_assets.hpp"
#include "kit_test_config.hpp"
#include "page_eval.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/process_environment.hpp"
#include "qx/kit/product_config.hpp"
#include "qx/started_environment.hpp"
#include "qx/testing/log_capture.hpp"

namespace {

using nlohmann::json;
using qx::kit::AppConfig;
using qx::kit::Application;
using qx::kit::Theme;
using qx::kit::WindowConfig;
using qx::kit::CommandContext;
using qx::kit::Reply;

using qx::kit::testing::spin_until;

class KitGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<Application>(qx::kit::ApplicationOptions{
            .config = &qx::kit::testing::test_config(),
            .assets = qx::kit::testing::fixture_assets(),
            .grants = &qx::kit::product_grants(),
            .url_opener = [this](const std::string& url) { opened_.push_back(url); },
        });
        app_->set_command_handler([this](const CommandContext& c, const json& args, Reply reply) {
            handle(c, args, std::move(reply));
        });
    }

    void TearDown() override { app_.reset(); }

    virtual void handle(const CommandContext& c, const json& args, Reply reply) {
        if (c.command == "echo") {
            reply.ok({{"args", args}, {"window", c.window}});
        } else if (c.command == "fail") {
            reply.err({{"code", "session.not_running"}, {"message", "no session running"}});
        } else if (c.command == "later") {
            // Answered from another thread, as commands running on the runtime are.
            std::thread([r = std::move(reply)]() mutable { r.ok("from a worker"); }).detach();
        } else if (c.command == "throw") {
            (void)args.at("missing");  // throws nlohmann::json::out_of_range
            reply.ok("unreachable");
        } else if (c.command == "ordered") {
            // Replies written by the caller in its own key order.
            if (args.value("fail", false)) reply.err_text(R"({"code":"x.y","message":"m"})");
            else reply.ok_text(R"({"z":1,"a":{"y":null,"b":[2.5]}})");
        } else if (c.command == "drop") {
            // The reply goes away unanswered.
        } else if (c.command == "emit") {
            auto target = args.value("to", std::string());
            if (target.empty()) app_->emit(args.at("event").get<std::string>(), args.at("payload"));
            else app_->emit_to(target, args.at("event").get<std::string>(), args.at("payload"));
            reply.ok(nullptr);
        } else {
            reply.err({{"code", "not_found"}, {"message", "unknown command " + c.command}});
        }
    }

    WebKitWebView* view(const char* label) { return WEBKIT_WEB_VIEW(app_->native_web_view(label)); }

    // Creates a window and waits until its page has loaded.
    void open(const char* label) {
        ASSERT_TRUE(app_->create_window(label).has_value());
        wait_loaded(label);
    }

    // Runs the application's loop with `step` called every 20 ms and a guard that ends it
    // (with code 9) after `guard_s` seconds should nothing come; the loop's exit code.
    int run_stepping(std::function<bool()>& step, guint guard_s) {
        g_timeout_add(20, +[](gpointer data) -> gboolean { return (*static_cast<std::function<bool()>*>(data))(); },
                      &step);
        const guint guard = g_timeout_add_seconds(guard_s, +[](gpointer app) -> gboolean {
            static_cast<Application*>(app)->exit(9);
            return G_SOURCE_CONTINUE;
        }, app_.get());
        const int code = app_->run();
        g_source_remove(guard);
        while (g_source_remove_by_user_data(&step)) {
        }
        return code;
    }

    void wait_loaded(const char* label) {
        auto* v = view(label);
        ASSERT_TRUE(spin_until([&] { return webkit_web_view_get_uri(v) && !webkit_web_view_is_loading(v); }));
    }

    // Runs the body of an async function in the page; its result as JSON, or
    // {"thrown": <value>} when it throws.
    json eval(const char* label, const std::string& body) { return qx::kit::testing::eval_in_page(view(label), body); }

    std::unique_ptr<Application> app_;
    std::vector<std::string> opened_;
};

TEST_F(KitGuiTest, PageInvokesApplicationCommands) {
    open("main");
    // The pages show shortcuts for the keyboard the bridge names.
    EXPECT_EQ(eval("main", "return __qxIpc.keyboard;"), "linux");
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("echo", {text: "hi", n: [1, 2]});)"),
              json({{"args", {{"text", "hi"}, {"n", {1, 2}}}}, {"window", "main"}}));
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("echo");)"), json({{"args", json::object()}, {"window", "main"}}));
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("fail", {});)"),
              json({{"thrown", {{"code", "session.not_running"}, {"message", "no session running"}}}}));
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("later", {});)"), "from a worker");
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("drop", {});)")["thrown"]["code"], "internal");
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("throw", {});)")["thrown"]["code"], "internal");
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("echo", [1]);)")["thrown"]["code"], "invalid_argument");
}

TEST_F(KitGuiTest, ApplicationCommandsReachEveryWindowLabel) {
    open("stranger");
    EXPECT_EQ(eval("stranger", R"(return (await __qxIpc.invoke("echo", {})).window;)"), "stranger");
}

TEST_F(KitGuiTest, BuiltinsOutsideTheGrantsAreRefused) {
    open("main");
    for (const char* cmd : {"window:show", "window:close", "window:set_focus", "window:set_always_on_top",
                            "app:exit", "updater:check", "opener:open_url", "deep-link:get_current",
                            "global-shortcut:register"}) {
        auto r = eval("main", std::string("return await __qxIpc.invoke(\"") + cmd + "\", {});");
        EXPECT_EQ(r["thrown"]["code"], "not_allowed") << cmd << " " << r;
    }
    EXPECT_TRUE(app_->is_window_visible("main"));

    // A label without grants gets no built-in command, not even a query.
    open("stranger");
    EXPECT_EQ(eval("stranger", R"(return await __qxIpc.invoke("window:outer_size", {});)")["thrown"]["code"],
              "not_allowed");
    EXPECT_EQ(eval("stranger", R"(return await __qxIpc.listen("x", () => {});)")["thrown"]["code"], "not_allowed");
}

TEST_F(KitGuiTest, WindowCommandsOfTheSizeHelpers) {
    open("main");
    const int scale = eval("main", R"(return await __qxIpc.invoke("window:scale_factor", {});)").get<int>();
    EXPECT_GE(scale, 1);
    auto size = eval("main", R"(return await __qxIpc.invoke("window:outer_size", {});)");
    EXPECT_EQ(size, json({{"width", 800 * scale}, {"height", 600 * scale}}));

    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("window:set_size", {width: 500, height: 300.4});)"), nullptr);
    EXPECT_TRUE(spin_until([&] {
        return eval("main", R"(return await __qxIpc.invoke("window:outer_size", {});)") ==
               json({{"width", 500 * scale}, {"height", 300 * scale}});
    }));
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("window:set_position", {x: 40, y: 50});)"), nullptr);
    EXPECT_TRUE(spin_until([&] {
        return eval("main", R"(return await __qxIpc.invoke("window:outer_position", {});)") ==
               json({{"x", 40 * scale}, {"y", 50 * scale}});
    }));

    for (const char* bad : {R"({width: "500", height: 300})", R"({width: 500})", R"({width: -1, height: 300})",
                            R"({width: 1e9, height: 300})", R"({width: 0.2, height: 300})"}) {
        auto r = eval("main", std::string(R"(return await __qxIpc.invoke("window:set_size", )") + bad + ");");
        EXPECT_EQ(r["thrown"]["code"], "invalid_argument") << bad;
    }
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("window:set_position", {x: 1, y: null});)")["thrown"]["code"],
              "invalid_argument");
}

// A page cannot make its window larger than the work area of its monitor (a huge window
// ended the web process that holds every page).
TEST_F(KitGuiTest, SetSizeStaysWithinTheWorkArea) {
    open("main");
    const int scale = eval("main", R"(return await __qxIpc.invoke("window:scale_factor", {});)").get<int>();
    GdkRectangle area{};
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    ASSERT_NE(monitor, nullptr);
    gdk_monitor_get_workarea(monitor, &area);
    const json largest = {{"width", area.width * scale}, {"height", area.height * scale}};
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("window:set_size", {width: 32767, height: 32767});)"),
              nullptr);
    EXPECT_TRUE(spin_until([&] {
        return eval("main", R"(return await __qxIpc.invoke("window:inner_size", {});)") == largest;
    })) << eval("main", R"(return await __qxIpc.invoke("window:inner_size", {});)") << " wanted " << largest;
    // Within the area a size is kept as asked.
    EXPECT_EQ(eval("main", R"(return await __qxIpc.invoke("window:set_size", {width: 400, height: 300});)"), nullptr);
    EXPECT_TRUE(spin_until([&] {
        return eval("main", R"(return await __qxIpc.invoke("window:inner_size", {});)") ==
               json({{"width", 400 * scale}, {"height", 300 * scale}});
    }));
}

std::vector<int> web_process_ids();

// The web process that holds every window's page is killed, and then the one that took its
// place: each time each window loads its own page again, in one new process, with a working
// bridge.
TEST_F(KitGuiTest, EveryPageComesBackAfterItsWebProcessIsKilled) {
    open("main");
    open("overlay");
    open("stranger");
    // Whatever a page held goes with it: each window says its page is gone.
    std::map<std::string, int> gone;
    app_->on_window_event([&](qx::kit::WindowEvent& e) {
        if (e.kind == qx::kit::WindowEvent::Kind::page_gone) ++gone[e.label];
    });
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(::testing::Message() << "kill " << round);
        for (const char* label : {"main", "overlay", "stranger"}) ASSERT_EQ(eval(label, "window.before = true; return true;"), true);
        const auto killed = web_process_ids();
        ASSERT_FALSE(killed.empty());
        for (int pid : killed) ::kill(pid, SIGKILL);
        const std::map<std::string, std::string> pages = {
            {"main", "/index.html"}, {"overlay", "/page.html"}, {"stranger", "/index.html"}};
        for (const auto& [label, path] : pages) {
            SCOPED_TRACE(label);
            const std::string check = R"(return window.before === undefined && document.readyState === "complete" &&
                location.pathname === ")" + path + R"(" && (await __qxIpc.invoke("echo", {})).window;)";
            EXPECT_TRUE(spin_until([&] { return eval(label.c_str(), check) == label; })) << eval(label.c_str(), check);
        }
        for (const char* label : {"main", "overlay", "stranger"}) EXPECT_GE(gone[label], round) << label;
        // One new process holds every page again.
        const auto now = web_process_ids();
        EXPECT_EQ(now.size(), 1U);
        for (int pid : now) EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 0);
    }
}

// The notice a window shows while its page waits to come back (a dialog over it); empty
// when there is none.
std::string paused_pages_notice() {
    std::string text;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        gchar* shown = nullptr;
        g_object_get(l->data, "text", &shown, nullptr);
        text = shown ? shown : "";
        g_free(shown);
    }
    g_list_free(all);
    return text;
}

// A web process that keeps ending: past three reloads in a minute the pages come back
// only after a pause, and the user is told so in the window while they wait; the notice
// goes when the pages are back.
TEST_F(KitGuiTest, PausedPagesAreToldToTheUser) {
    open("main");
    open("overlay");
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(::testing::Message() << "kill " << round);
        const auto pids = web_process_ids();
        ASSERT_FALSE(pids.empty());
        for (int pid : pids) ::kill(pid, SIGKILL);
        if (round == 4) break;
        EXPECT_EQ(paused_pages_notice(), "");
        for (const char* label : {"main", "overlay"}) {
            ASSERT_TRUE(spin_until([&] { return eval(label, R"(return (await __qxIpc.invoke("echo", {})).window;)") == label; }));
        }
    }
    ASSERT_TRUE(spin_until([] { return !paused_pages_notice().empty(); }));
    EXPECT_NE(paused_pages_notice().find("stopped working"), std::string::npos) << paused_pages_notice();
    EXPECT_TRUE(web_process_ids().empty());
    // After the pause (until the first of the three reloads is a minute old) the pages
    // load again and the notice goes.
    EXPECT_TRUE(spin_until([&] { return eval("main", R"(return (await __qxIpc.invoke("echo", {})).window;)") == "main"; }));
    EXPECT_TRUE(spin_until([] { return paused_pages_notice().empty(); }));
}

TEST_F(KitGuiTest, EventsForAPageThatDoesNotAnswerAreBounded) {
    open("main");
    ASSERT_EQ(eval("main", R"(window.got = 0; window.state = 0;
        await __qxIpc.listen("tick", () => got++);
        await __qxIpc.listen("state", (p) => { state = p.v; });
        return true;)"),
              true);

    // The web process stopped: what the application sends it waits in the application.
    const auto stopped = web_process_ids();
    ASSERT_FALSE(stopped.empty());
    for (int pid : stopped) ::kill(pid, SIGSTOP);
    constexpr int kSent = 3000;
    for (int i = 0; i < kSent; ++i) app_->emit("tick", json({{"n", i}, {"levels", std::string(512, 'x')}}));
    // A state that changes while the page does not answer: the page needs the newest.
    for (int v = 1; v <= 5; ++v) app_->emit("state", json({{"v", v}}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(1000);
    }
    for (int pid : stopped) ::kill(pid, SIGCONT);

    // Once it answers again, it has had a bounded share of them, and new ones arrive.
    int settled = -1;
    ASSERT_TRUE(spin_until([&] {
        const int now = eval("main", "return got;").get<int>();
        const bool same = now == settled;
        settled = now;
        return same && now > 0;
    }));
    EXPECT_LT(settled, kSent);
    // The newest of what was dropped reaches it once it answers, without a further event.
    EXPECT_TRUE(spin_until([&] { return eval("main", "return state;").get<int>() == 5; }))
        << eval("main", "return state;");
    app_->emit("tick", json({{"n", kSent}}));
    EXPECT_TRUE(spin_until([&] { return eval("main", "return got;").get<int>() == settled + 1; }))
        << eval("main", "return got;");
}

// A page stuck with its events at the bound, its web process then killed: the page that
// loads again gets its events.
TEST_F(KitGuiTest, APageKilledWhileItsEventsWereDroppedGetsEventsAgain) {
    open("main");
    ASSERT_EQ(eval("main", R"(window.before = true; await __qxIpc.listen("tick", () => {}); return true;)"), true);
    const auto stuck = web_process_ids();
    ASSERT_FALSE(stuck.empty());
    for (int pid : stuck) ::kill(pid, SIGSTOP);
    for (int i = 0; i < 1000; ++i) app_->emit("tick", json({{"n", i}}));
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    for (int pid : stuck) ::kill(pid, SIGKILL);
    const std::string back = R"(return window.before === undefined && document.readyState === "complete" &&
        location.pathname === "/index.html" && (await __qxIpc.invoke("echo", {})).window;)";
    ASSERT_TRUE(spin_until([&] { return eval("main", back) == "main"; })) << eval("main", back);
    ASSERT_EQ(eval("main", R"(window.got = 0; await __qxIpc.listen("tick", () => got++); return true;)"), true);
    app_->emit("tick", json({{"n", -1}}));
    EXPECT_TRUE(spin_until([&] { return eval("main", "return got;").get<int>() == 1; })) << eval("main", "return got;");
}

TEST_F(KitGuiTest, EventsReachTheirListenersOnly) {
    open("main");
    open("overlay");
    // Collect what each page's listeners receive.
    const char* subscribe = R"(
        window.got = [];
        window.pingId = await __qxIpc.listen("ping", (p) => got.push(["ping", p]));
        await __qxIpc.listen("pong", (p) => got.push(["pong", p]));
        return true;)";
    ASSERT_EQ(eval("main", subscribe), true);
    ASSERT_EQ(eval("overlay", subscribe), true);

    app_->emit_to("overlay", "ping", 1);
    app_->emit("ping", json({{"n", 2}}));
    app_->emit_to("main", "pong", "only main");
    // Emitted from a page's command, from another thread.
    std::thread([app = app_.get()] { app->emit("pong", "all"); }).join();
    auto main_got = [&] { return eval("main", "return got;"); };
    ASSERT_TRUE(spin_until([&] { return main_got().size() == 3; })) << main_got();
    EXPECT_EQ(main_got(), json::parse(R"([["ping",{"n":2}],["pong","only main"],["pong","all"]])"));
    ASSERT_TRUE(spin_until([&] { return eval("overlay", "return got;").size() == 3; }));
    EXPECT_EQ(eval("overlay", "return got;"), json::parse(R"([["ping",1],["ping",{"n":2}],["pong","all"]])"));

    // After unlisten, the page's handler is gone; the other event still arrives.
    ASSERT_EQ(eval("main", R"(await __qxIpc.unlisten("ping", pingId); got = []; return true;)"), true);
    app_->emit("ping", 3);
    app_->emit("pong", 4);
    ASSERT_TRUE(spin_until([&] { return main_got().size() == 1; }));
    EXPECT_EQ(main_got(), json::parse(R"([["pong",4]])"));
}

TEST_F(KitGuiTest, TextRepliesAndEventsKeepTheirKeyOrder) {
    open("main");
    EXPECT_EQ(eval("main", R"(return JSON.stringify(await __qxIpc.invoke("ordered", {}));)"),
              R"({"z":1,"a":{"y":null,"b":[2.5]}})");
    EXPECT_EQ(eval("main", R"(try { await __qxIpc.invoke("ordered", {fail: true}); return null; }
                             catch (e) { return JSON.stringify(e); })"),
              R"({"code":"x.y","message":"m"})");

    ASSERT_EQ(eval("main", R"(window.texts = []; await __qxIpc.listen("seg", (p) => texts.push(JSON.stringify(p)));
                              return true;)"),
              true);
    std::thread([app = app_.get()] { app->emit_text("seg", R"({"segment":{"id":"s1","final":false,"text":"\u00e9"}})"); })
        .join();
    ASSERT_TRUE(spin_until([&] { return eval("main", "return texts.length;") == 1; }));
    EXPECT_EQ(eval("main", "return texts[0];"), R"({"segment":{"id":"s1","final":false,"text":"é"}})");
}

TEST_F(KitGuiTest, PagePolicyAllowsOnlyHashedScripts) {
    open("main");
    EXPECT_EQ(eval("main", "return [window.inlineRan === true, window.moduleRan === true, window.injectedRan];"),
              json::parse("[true, true, null]"));
}

TEST_F(KitGuiTest, NavigationStaysOnTheApplicationOrigin) {
    open("main");
    const std::string start = webkit_web_view_get_uri(view("main"));

    // A followed link goes to the URL opener; the window stays on its page.
    eval("main", R"(const a = document.createElement("a"); a.href = "https://example.com/help";
                    document.body.append(a); a.click(); return true;)");
    ASSERT_TRUE(spin_until([&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/help"});

    // A script navigation elsewhere is dropped; links to other schemes are not opened.
    eval("main", R"(location.href = "http://127.0.0.1:9/"; return true;)");
    eval("main", R"(const a = document.createElement("a"); a.href = "file:///etc/passwd";
                    document.body.append(a); a.click(); return true;)");
    EXPECT_EQ(eval("main", "return location.href;"), start);
    EXPECT_EQ(opened_.size(), 1u);

    // Within the application's origin, pages load normally, a client route included.
    // (Navigating after the script returns, so that its result is not lost with the page.)
    eval("main", R"(setTimeout(() => { location.href = "/page"; }); return true;)");
    ASSERT_TRUE(spin_until([&] {
        return app_->origin() + "/page" == webkit_web_view_get_uri(view("main")) &&
               !webkit_web_view_is_loading(view("main"));
    }));
    EXPECT_EQ(eval("main", "return document.title;"), "Fixture page");
}

TEST_F(KitGuiTest, OtherOriginsGetNoBridgeAndNoCommands) {
    open("main");
    webkit_web_view_load_uri(view("main"), "about:blank");
    ASSERT_TRUE(spin_until([&] { return std::string_view(webkit_web_view_get_uri(view("main"))) == "about:blank"; }));
    wait_loaded("main");
    EXPECT_EQ(eval("main", "return typeof window.__qxIpc;"), "undefined");
    // Posting to the channel directly is refused by the kit.
    for (const char* cmd : {"echo", "window:outer_size"}) {
        auto r = eval("main", std::string(R"(return JSON.parse(await window.webkit.messageHandlers.qxIpc.postMessage(
                                              JSON.stringify({cmd: ")") + cmd + R"("}))).err.code;)");
        EXPECT_EQ(r, "not_allowed") << cmd;
    }
}

TEST_F(KitGuiTest, CloseRequestCanHideInstead) {
    open("main");
    open("stranger");
    std::vector<std::string> events;
    app_->on_window_event([&](qx::kit::WindowEvent& e) {
        if (e.kind == qx::kit::WindowEvent::Kind::page_gone) return;
        events.push_back((e.kind == qx::kit::WindowEvent::Kind::close_requested ? "close:" : "destroyed:") + e.label);
        if (e.kind == qx::kit::WindowEvent::Kind::close_requested && e.label == "main") {
            e.prevent_close();
            app_->hide_window(e.label);
        }
    });
    // The user's close, as the window manager delivers it.
    gtk_window_close(GTK_WINDOW(app_->native_window("main")));
    ASSERT_TRUE(spin_until([&] { return !app_->is_window_visible("main"); }));
    EXPECT_TRUE(app_->has_window("main"));

    app_->close_window("stranger");
    EXPECT_FALSE(app_->has_window("stranger"));
    EXPECT_EQ(events, (std::vector<std::string>{"close:main", "close:stranger", "destroyed:stranger"}));

    app_->show_window("main");
    EXPECT_TRUE(app_->is_window_visible("main"));
    EXPECT_EQ(eval("main", R"(return (await __qxIpc.invoke("echo", {})).window;)"), "main");
}

TEST_F(KitGuiTest, ExitCanBePreventedAndRunReturnsTheCode) {
    std::vector<std::string> seen;
    bool prevented_once = false;
    app_->on_run_event([&](qx::kit::RunEvent& e) {
        using K = qx::kit::RunEvent::Kind;
        seen.push_back(e.kind == K::ready             ? "ready"
                       : e.kind == K::exit_requested ? "requested:" + std::to_string(e.exit_code.value_or(-1))
                                                      : "exit:" + std::to_string(e.exit_code.value_or(-1)));
        if (e.kind == K::exit_requested && !prevented_once) {
            prevented_once = true;
            e.prevent_exit();
            app_->exit(4);
        }
    });
    std::thread([app = app_.get()] { app->exit(3); }).join();
    EXPECT_EQ(app_->run(), 4);
    EXPECT_EQ(seen, (std::vector<std::string>{"ready", "requested:3", "requested:4", "exit:4"}));
}

// The last step comes once, after the exit event, and run() returns what it gives.
TEST_F(KitGuiTest, RunEndsWithTheLastStep) {
    std::vector<std::string> seen;
    app_->on_run_event([&](qx::kit::RunEvent& e) {
        if (e.kind == qx::kit::RunEvent::Kind::ready) app_->exit(3);
        if (e.kind == qx::kit::RunEvent::Kind::exit) seen.push_back("exit");
    });
    app_->on_last_step([&](int code) {
        seen.push_back("last step:" + std::to_string(code));
        return code + 10;
    });
    EXPECT_EQ(app_->run(), 13);
    EXPECT_EQ(seen, (std::vector<std::string>{"exit", "last step:3"}));
}

// A quit from the system is an exit request that the run-event hooks see (and may hold
// back), whichever of the three signals asks.
TEST_F(KitGuiTest, QuitSignalsBecomeExitRequests) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::vector<std::string> seen;
        bool held = false;
        app_->on_run_event([&](qx::kit::RunEvent& e) {
            using K = qx::kit::RunEvent::Kind;
            if (e.kind == K::ready) {
                ::kill(::getpid(), signal);
            } else if (e.kind == K::exit_requested) {
                seen.push_back("requested:" + std::to_string(e.exit_code.value_or(-1)));
                if (!held) {  // the hook holds the first one back and exits later itself
                    held = true;
                    e.prevent_exit();
                    app_->exit(0);
                }
            } else {
                seen.push_back("exit");
            }
        });
        EXPECT_EQ(app_->run(), 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"requested:-1", "requested:0", "exit"}));
        SetUp();  // a fresh application for the next signal
    }
}

// Where a desktop's session manager is on the session bus: its name and object, the
// manager's interface and its clients' interface.
struct SessionManagerNames {
    std::string name;
    std::string path;
    std::string manager_interface;
    std::string client_interface;
};

// A session manager on the session bus, as the desktop runs one: it registers clients,
// asks them whether the session may end, ends it, and records what they answer.
class FakeSessionManager {
public:
    // `client_name`: the unique bus name of the connection whose calls are recorded and
    // to which the signals go.
    FakeSessionManager(std::string client, SessionManagerNames names)
        : client_name(std::move(client)), names_(std::move(names)), client_path_(names_.path + "/Client1") {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        const std::string xml = "<node><interface name='" + names_.manager_interface + R"('>
              <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/>
                <arg type="o" direction="out"/></method>
              <method name="UnregisterClient"><arg type="o" direction="in"/></method>
            </interface>
            <interface name=')" + names_.client_interface + R"('>
              <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
            </interface></node>)";
        info_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* call, gpointer self) {
                auto* manager = static_cast<FakeSessionManager*>(self);
                // Other clients of the test's bus (the accessibility bus launcher) register too.
                // The test's applications share one connection, so a call that an earlier
                // application sent as it left (its UnregisterClient) can reach a manager made
                // after it: the client's calls count from its RegisterClient on.
                if (manager->client_name == sender && std::string_view(method) == "RegisterClient")
                    manager->registered_ = true;
                if (manager->client_name == sender && manager->registered_) manager->calls.emplace_back(method);
                if (std::string_view(method) == "RegisterClient" && manager->silent) {
                    manager->unanswered_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(call)));
                } else if (std::string_view(method) == "RegisterClient") {
                    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", manager->client_path_.c_str()));
                    // Asks right behind the answer, as a manager in the middle of a logout may.
                    if (manager->client_name == sender && manager->ask_at_once) {
                        manager->emit("QueryEndSession");
                        manager->calls.emplace_back("(asked)");
                    }
                } else {
                    g_dbus_method_invocation_return_value(call, nullptr);
                }
            },
            nullptr, nullptr, {}};
        objects_[0] = g_dbus_connection_register_object(bus_, names_.path.c_str(), info_->interfaces[0], &vtable,
                                                        this, nullptr, nullptr);
        objects_[1] = g_dbus_connection_register_object(bus_, client_path_.c_str(), info_->interfaces[1], &vtable,
                                                        this, nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", names_.name.c_str(), 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 reply = 0;  // 1: the primary owner
        if (owned) g_variant_get(owned, "(u)", &reply), g_variant_unref(owned);
        if (reply != 1) ADD_FAILURE() << "the fake session manager does not own " << names_.name << " (" << reply << ")";
    }
    ~FakeSessionManager() {
        // No call that is still on its way is handed to this manager once it is gone.
        for (const guint id : objects_) {
            if (id != 0) g_dbus_connection_unregister_object(bus_, id);
        }
        for (auto* call : unanswered_) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "gone");
            g_object_unref(call);
        }
        // The name is given back, and the connection closed, before the manager is gone: a
        // manager made right after (the next case of a table) must own the name itself, or a
        // client's RegisterClient goes to this connection as it leaves and is never answered.
        GVariant* released = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "ReleaseName",
                                                         g_variant_new("(s)", names_.name.c_str()), nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (released) g_variant_unref(released);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_dbus_node_info_unref(info_);
    }
    FakeSessionManager(const FakeSessionManager&) = delete;
    FakeSessionManager& operator=(const FakeSessionManager&) = delete;

    void emit(const char* signal) {
        g_dbus_connection_emit_signal(bus_, client_name.c_str(), client_path_.c_str(), names_.client_interface.c_str(),
                                      signal, g_variant_new("(u)", 0u), nullptr);
    }

    // `count` signals to the client from objects that are not its own, each with a path of
    // about `path_bytes`; the signals a client acts on among them, and others.
    void flood(int count, std::size_t path_bytes) {
        const std::string path = names_.path + "/" + std::string(path_bytes, 'x');
        const char* signals[] = {"QueryEndSession", "EndSession", "Stop", "SomethingElse"};
        for (int i = 0; i < count; ++i) {
            g_dbus_connection_emit_signal(bus_, client_name.c_str(), path.c_str(), names_.client_interface.c_str(),
                                          signals[i % 4], g_variant_new("(u)", 0u), nullptr);
        }
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    std::string client_name;
    std::vector<std::string> calls;
    bool ask_at_once = false;  // QueryEndSession right after answering RegisterClient
    bool silent = false;       // RegisterClient is never answered (until the manager goes)

private:
    SessionManagerNames names_;
    std::string client_path_;
    bool registered_ = false;  // the client has called RegisterClient on this manager
    guint objects_[2] = {0, 0};
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    std::vector<GDBusMethodInvocation*> unanswered_;
};

// The process's shared session-bus connection; when there is none, the failure says why.
GDBusConnection* shared_session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ADD_FAILURE() << "no session bus: " << (error != nullptr ? error->message : "no error given")
                      << " (DBUS_SESSION_BUS_ADDRESS=" << (address != nullptr ? address : "unset") << ")";
        g_clear_error(&error);
    }
    return bus;
}

// The bytes the process's heap holds in use now.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// GNOME's session manager and Xfce's, each the desktop's only one.
TEST_F(KitGuiTest, TheEndOfTheDesktopSessionIsAnExitRequest) {
    const std::vector<SessionManagerNames> managers = {
        {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
         "org.gnome.SessionManager.ClientPrivate"},
        {"org.xfce.SessionManager", "/org/xfce/SessionManager", "org.xfce.Session.Manager", "org.xfce.Session.Client"},
    };
    for (const auto& names : managers) {
        SCOPED_TRACE(names.name);
        // The application talks to the session bus over the process's shared connection,
        // kept open here so that it is the same one throughout.
        GDBusConnection* ours = shared_session_bus();
        ASSERT_NE(ours, nullptr);
        {
            FakeSessionManager manager(g_dbus_connection_get_unique_name(ours), names);
            manager.ask_at_once = true;
            std::vector<std::string> seen;
            app_->on_run_event([&](qx::kit::RunEvent& e) {
                if (e.kind == qx::kit::RunEvent::Kind::exit_requested) seen.push_back("requested");
            });
            // The manager asks right behind its answer to the registration (a client that
            // subscribes only once it has the answer misses that), and ends the session once
            // the client has agreed; a guard ends the loop should nothing come.
            std::function<bool()> step = [&] {
                if (manager.calls.size() == 3 && manager.calls[2] == "EndSessionResponse") {
                    manager.emit("EndSession");
                    manager.calls.emplace_back("(ended)");
                }
                return true;
            };
            EXPECT_EQ(run_stepping(step, 30), 0);
            // Answered once more after the loop: the client is done with the session.
            for (int i = 0; i < 50 && manager.calls.size() < 5; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
            EXPECT_EQ(seen, std::vector<std::string>{"requested"});
            EXPECT_EQ(manager.calls, (std::vector<std::string>{"RegisterClient", "(asked)", "EndSessionResponse",
                                                               "(ended)", "EndSessionResponse"}));
        }
        g_object_unref(ours);
        SetUp();  // a fresh application for the next manager
    }
}

// A program that owns the session manager's name, never answers the registration and
// sends the client signals of its own without end (while the registration waits and once
// it has gone unanswered): the application keeps none of them, so its memory stays where
// it was, and none of them is taken for the end of the session.
TEST_F(KitGuiTest, AnUnansweredSessionManagerCannotMakeTheApplicationGrow) {
    const SessionManagerNames gnome{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                    "org.gnome.SessionManager", "org.gnome.SessionManager.ClientPrivate"};
    constexpr int kSignals = 400;                  // in each of the two rounds
    constexpr std::size_t kPathBytes = 100 * 1024;  // 40 MB of paths a round
    GDBusConnection* ours = shared_session_bus();
    ASSERT_NE(ours, nullptr);
    {
        qx::testing::LogCapture logs;
        FakeSessionManager manager(g_dbus_connection_get_unique_name(ours), gnome);
        manager.silent = true;
        // The signals as they reach the application's connection.
        int arrived = 0;
        const guint counting = g_dbus_connection_signal_subscribe(
            ours, nullptr, gnome.client_interface.c_str(), nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer n) {
                ++*static_cast<int*>(n);
            },
            &arrived, nullptr);
        std::vector<std::string> seen;
        app_->on_run_event([&](qx::kit::RunEvent& e) {
            if (e.kind == qx::kit::RunEvent::Kind::exit_requested) seen.push_back("requested");
        });
        const auto unanswered = [&] {
            for (const auto& line : logs.find("no session manager")) {
                if (const auto* m = line.field("manager"); m && *m == gnome.name) return true;
            }
            return false;
        };
        std::size_t before = 0;
        std::size_t after = 0;
        int round = 0;
        // Round one while the registration waits for its answer, round two once it has
        // gone unanswered; each round counted in before the next step. A guard ends the
        // loop should nothing come.
        std::function<bool()> step = [&] {
            if (round == 0 && manager.calls == std::vector<std::string>{"RegisterClient"}) {
                before = heap_in_use();
                manager.flood(kSignals, kPathBytes);
                round = 1;
            } else if (round == 1 && arrived == kSignals && unanswered()) {
                manager.flood(kSignals, kPathBytes);
                round = 2;
            } else if (round == 2 && arrived == 2 * kSignals) {
                for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
                }
                after = heap_in_use();
                app_->exit(0);
                round = 3;
            }
            return true;
        };
        EXPECT_EQ(run_stepping(step, 120), 0);
        g_dbus_connection_signal_unsubscribe(ours, counting);
        ASSERT_EQ(round, 3);
        // Only the test's own exit: no signal of the flood ended the session.
        EXPECT_EQ(seen, std::vector<std::string>{"requested"});
        EXPECT_LT(after, before + 8 * 1024 * 1024) << "the heap grew from " << before << " to " << after << " bytes";
    }
    g_object_unref(ours);
}

// A manager that answers the registration and then tells the client to stop: the
// application quits.
TEST_F(KitGuiTest, TheSessionManagersStopIsAnExitRequest) {
    const SessionManagerNames gnome{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                    "org.gnome.SessionManager", "org.gnome.SessionManager.ClientPrivate"};
    GDBusConnection* ours = shared_session_bus();
    ASSERT_NE(ours, nullptr);
    {
        FakeSessionManager manager(g_dbus_connection_get_unique_name(ours), gnome);
        std::vector<std::string> seen;
        app_->on_run_event([&](qx::kit::RunEvent& e) {
            if (e.kind == qx::kit::RunEvent::Kind::exit_requested) seen.push_back("requested");
        });
        std::function<bool()> step = [&] {
            if (manager.calls == std::vector<std::string>{"RegisterClient"}) {
                manager.emit("Stop");
                manager.calls.emplace_back("(stopped)");
            }
            return true;
        };
        EXPECT_EQ(run_stepping(step, 30), 0);
        for (int i = 0; i < 50 && manager.calls.size() < 3; ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(10000);
        EXPECT_EQ(seen, std::vector<std::string>{"requested"});
        // A stop is not the end of the session: the client that quit unregisters.
        EXPECT_EQ(manager.calls, (std::vector<std::string>{"RegisterClient", "(stopped)", "UnregisterClient"}));
    }
    g_object_unref(ours);
}

// Every way the application ends on its own takes the one last step, once, after the exit
// event, and ends with what that step gives: run() returns it.
TEST_F(KitGuiTest, EveryEndTakesTheLastStepOnce) {
    const SessionManagerNames gnome{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                    "org.gnome.SessionManager", "org.gnome.SessionManager.ClientPrivate"};
    GDBusConnection* ours = shared_session_bus();
    ASSERT_NE(ours, nullptr);
    // How each end is brought about: called every 20 ms of the loop, from its start.
    using Start = std::function<void(FakeSessionManager* manager)>;
    const auto signal = [](int number) {
        return Start([number, sent = false](FakeSessionManager*) mutable {
            if (!std::exchange(sent, true)) ::kill(::getpid(), number);
        });
    };
    enum class Manager { none, plain, asking_at_once };
    struct End {
        const char* name;
        Start start;
        int code;  // the exit code the end gives
        Manager manager = Manager::none;  // the session manager on the bus from before the run
    };
    const std::vector<End> ends = {
        {"an exit with a code", [&](FakeSessionManager*) { app_->exit(3); }, 3},
        {"SIGTERM", signal(SIGTERM), 0},
        {"SIGINT", signal(SIGINT), 0},
        {"SIGHUP", signal(SIGHUP), 0},
        {"the last window closed",
         [&](FakeSessionManager*) {
             if (!app_->has_window("stranger")) (void)app_->create_window("stranger");
             app_->close_window("stranger");
         },
         0},
        {"the session manager's stop",
         [](FakeSessionManager* manager) {
             if (manager->calls == std::vector<std::string>{"RegisterClient"}) {
                 manager->emit("Stop");
                 manager->calls.emplace_back("(stopped)");
             }
         },
         0, Manager::plain},
        {"the end of the desktop session",
         [](FakeSessionManager* manager) {
             if (manager->calls.size() == 3 && manager->calls[2] == "EndSessionResponse") {
                 manager->emit("EndSession");
                 manager->calls.emplace_back("(ended)");
             }
         },
         0, Manager::asking_at_once},
    };
    for (const End& end : ends) {
        SCOPED_TRACE(end.name);
        std::optional<FakeSessionManager> manager;
        if (end.manager != Manager::none) {
            manager.emplace(g_dbus_connection_get_unique_name(ours), gnome);
            manager->ask_at_once = end.manager == Manager::asking_at_once;
        }
        std::vector<std::string> seen;
        app_->on_run_event([&](qx::kit::RunEvent& e) {
            if (e.kind == qx::kit::RunEvent::Kind::exit) seen.push_back("exit:" + std::to_string(e.exit_code.value_or(-1)));
        });
        app_->on_last_step([&](int code) {
            seen.push_back("last step:" + std::to_string(code));
            return code + 10;
        });
        std::function<bool()> step = [&] {
            end.start(manager ? &*manager : nullptr);
            return true;
        };
        EXPECT_EQ(run_stepping(step, 30), end.code + 10)
            << "the session manager saw: " << (manager ? testing::PrintToString(manager->calls) : "nothing");
        EXPECT_EQ(seen, (std::vector<std::string>{"exit:" + std::to_string(end.code),
                                                  "last step:" + std::to_string(end.code)}));
        app_.reset();  // the application leaves the bus before its session manager does
        manager.reset();
        SetUp();       // a fresh application for the next end
    }
    g_object_unref(ours);
}

// The display goes away (its connection breaks under the toolkit): the hooks get the exit
// event, then the process takes the same last step and ends with the code it gives.
TEST_F(KitGuiTest, TheLostDisplaysEndTakesTheLastStep) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            app_->on_run_event([&](qx::kit::RunEvent& e) {
                if (e.kind == qx::kit::RunEvent::Kind::ready) {
                    ::shutdown(ConnectionNumber(gdk_x11_display_get_xdisplay(gdk_display_get_default())), SHUT_RDWR);
                } else if (e.kind == qx::kit::RunEvent::Kind::exit) {
                    std::fprintf(stderr, "exit:%d\n", e.exit_code.value_or(-1));
                }
            });
            app_->on_last_step([](int code) {
                // Slow, as a last step that waits for work is.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                std::fprintf(stderr, "last step:%d\n", code);
                return code + 17;
            });
            (void)app_->run();
            std::fprintf(stderr, "run returned\n");
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(17), "exit:0\nlast step:0\n$");
}

// A second quit signal that comes while the last step runs (a second Ctrl+C, a service
// manager's repeated SIGTERM) does not end the process under that step: the step ends,
// and the process with the code it gives.
TEST_F(KitGuiTest, AQuitSignalDuringTheLastStepWaitsForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        EXPECT_EXIT(
            {
                app_->on_run_event([&](qx::kit::RunEvent& e) {
                    if (e.kind == qx::kit::RunEvent::Kind::ready) ::kill(::getpid(), number);
                });
                app_->on_last_step([number](int code) {
                    ::kill(::getpid(), number);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    std::fprintf(stderr, "last step ended\n");
                    return code + 17;
                });
                const int code = app_->run();
                std::fprintf(stderr, "run returned\n");
                std::_Exit(code);
            },
            ::testing::ExitedWithCode(17), "last step ended\nrun returned\n$");
    }
}

// A quit signal that comes once the last step has ended, while the application is torn
// down, does not end the process with the signal's status: it ends with the code the
// step gave. Once the application has gone, the signal's own action is back.
TEST_F(KitGuiTest, AQuitSignalAfterTheLastStepLeavesItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        EXPECT_EXIT(
            {
                app_->on_run_event([&](qx::kit::RunEvent& e) {
                    if (e.kind == qx::kit::RunEvent::Kind::ready) app_->exit(5);
                });
                app_->on_last_step([](int code) { return code + 17; });
                const int code = app_->run();
                ::raise(number);  // delivered to this thread before raise returns
                app_.reset();
                struct sigaction now {};
                ::sigaction(number, nullptr, &now);
                std::fprintf(stderr, "torn down, %s\n", now.sa_handler == SIG_DFL ? "default action" : "still held");
                std::_Exit(code);
            },
            ::testing::ExitedWithCode(22), "torn down, default action\n$");
    }
}

// Breaks the main display's connection: the next use of it (the loop's) meets the end.
void break_the_display() {
    ::shutdown(ConnectionNumber(gdk_x11_display_get_xdisplay(gdk_display_get_default())), SHUT_RDWR);
}

// A thread that meets a broken display of its own connection: the process's handler
// takes it there, and it never comes back.
std::thread lose_a_display_on_another_thread() {
    return std::thread([] {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) std::_Exit(2);
        ::shutdown(ConnectionNumber(display), SHUT_RDWR);
        XSync(display, False);
        std::_Exit(3);  // the handler never returns
    });
}

// Another thread meets a broken display while the main thread takes the last step of a
// quit: it ends the process with the code that step gives once the step has ended, even
// where the main thread then meets the broken display too (and waits there for the
// process to end).
TEST_F(KitGuiTest, ADisplayLostDuringTheQuitsLastStepEndsWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(10);  // a process that never ends fails the test
            std::thread other;
            app_->on_run_event([&](qx::kit::RunEvent& e) {
                if (e.kind == qx::kit::RunEvent::Kind::ready) app_->exit(5);
            });
            app_->on_last_step([&](int code) {
                other = lose_a_display_on_another_thread();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return code + 17;
            });
            (void)app_->run();
            ::shutdown(ConnectionNumber(gdk_x11_display_get_xdisplay(gdk_display_get_default())), SHUT_RDWR);
            gdk_display_sync(gdk_display_get_default());
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(22), "");
}

// The display lost while another end is under way: the process ends with the code of
// that end (the exit the hooks hold back, the exit that passed), after one exit event
// and one last step with that code, whichever thread meets the broken display.
TEST_F(KitGuiTest, ADisplayLostDuringAnotherEndEndsWithThatEndsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SessionManagerNames gnome{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                    "org.gnome.SessionManager", "org.gnome.SessionManager.ClientPrivate"};
    enum class Lost { in_the_last_held_request, on_another_thread_then, in_the_exit_event };
    // What asks for the ends, at each 20 ms of the loop; `tick` counts them from 0.
    using Ask = std::function<void(int tick, FakeSessionManager* manager)>;
    const auto at = [](int when, std::function<void()> what) {
        return [when, what = std::move(what)](int tick, FakeSessionManager*) {
            if (tick == when) what();
        };
    };
    const auto exit_with = [&](int when, int code) { return at(when, [this, code] { app_->exit(code); }); };
    const auto signal_at = [&](int when, int number) { return at(when, [number] { ::kill(::getpid(), number); }); };
    const auto both = [](Ask first, Ask second) {
        return [first = std::move(first), second = std::move(second)](int tick, FakeSessionManager* m) {
            first(tick, m);
            second(tick, m);
        };
    };
    const Ask manager_stops = [](int, FakeSessionManager* manager) {
        if (manager->calls == std::vector<std::string>{"RegisterClient"}) {
            manager->emit("Stop");
            manager->calls.emplace_back("(stopped)");
        }
    };
    struct Case {
        const char* name;
        Ask ask;
        int held;   // how many exit requests the hooks hold back
        Lost lost;  // where the display goes: in the hook that holds back the last of them, ...
        int code;   // the end's code
        bool manager = false;
    };
    const std::vector<Case> cases = {
        {"an exit with a code, held back", exit_with(1, 5), 1, Lost::in_the_last_held_request, 5},
        {"an exit with code 0, held back", exit_with(1, 0), 1, Lost::in_the_last_held_request, 0},
        {"a quit signal, held back", signal_at(1, SIGTERM), 1, Lost::in_the_last_held_request, 0},
        {"the session manager's stop, held back", manager_stops, 1, Lost::in_the_last_held_request, 0, true},
        {"an exit with a code, then a quit signal, both held back", both(exit_with(1, 5), signal_at(5, SIGINT)), 2,
         Lost::in_the_last_held_request, 5},
        {"a quit signal, then an exit with a code, both held back", both(signal_at(1, SIGHUP), exit_with(5, 5)), 2,
         Lost::in_the_last_held_request, 0},
        {"an exit with a code, held back, the display lost on another thread", exit_with(1, 5), 1,
         Lost::on_another_thread_then, 5},
        {"an exit with a code, passed", exit_with(1, 5), 0, Lost::in_the_exit_event, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::alarm(20);  // a process that never ends fails the test
                GDBusConnection* ours = c.manager ? shared_session_bus() : nullptr;
                std::optional<FakeSessionManager> manager;
                if (ours) manager.emplace(g_dbus_connection_get_unique_name(ours), gnome);
                std::thread other;
                int held = 0;
                app_->on_run_event([&](qx::kit::RunEvent& e) {
                    if (e.kind == qx::kit::RunEvent::Kind::exit) {
                        std::fprintf(stderr, "exit:%d\n", e.exit_code.value_or(-1));
                        if (c.lost == Lost::in_the_exit_event) {
                            break_the_display();
                            gdk_display_sync(gdk_display_get_default());
                        }
                        return;
                    }
                    if (e.kind != qx::kit::RunEvent::Kind::exit_requested || held == c.held) return;
                    e.prevent_exit();
                    if (++held < c.held) return;
                    if (c.lost == Lost::in_the_last_held_request) break_the_display();
                    if (c.lost == Lost::on_another_thread_then) other = lose_a_display_on_another_thread();
                });
                app_->on_last_step([&](int code) {
                    std::fprintf(stderr, "last step:%d\n", code);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    return code + 17;
                });
                int tick = 0;
                std::function<bool()> step = [&] {
                    c.ask(tick++, manager ? &*manager : nullptr);
                    return true;
                };
                (void)run_stepping(step, 15);
                std::fprintf(stderr, "run returned\n");
                std::_Exit(1);
            },
            ::testing::ExitedWithCode(c.code + 17),
            "exit:" + std::to_string(c.code) + "\nlast step:" + std::to_string(c.code) + "\n$");
    }
}

// A last step that throws still ends the run: run() returns the code the step was
// given, and the failure is logged.
TEST_F(KitGuiTest, ALastStepThatThrowsEndsTheRunWithTheCodeItWasGiven) {
    qx::testing::LogCapture logs;
    app_->on_run_event([&](qx::kit::RunEvent& e) {
        if (e.kind == qx::kit::RunEvent::Kind::ready) app_->exit(5);
    });
    app_->on_last_step([](int) -> int { throw std::runtime_error("the store is gone"); });
    EXPECT_EQ(app_->run(), 5);
    const auto failed = logs.find("the last step failed");
    ASSERT_EQ(failed.size(), 1U);
    ASSERT_NE(failed[0].field("error"), nullptr);
    EXPECT_EQ(*failed[0].field("error"), "the store is gone");
}

// A thread that met the lost display while the last step ran waits for that step; when
// the step throws, it is let go all the same and ends the process with the code the step
// was given.
TEST_F(KitGuiTest, AThreadWaitingForALastStepThatThrowsEndsTheProcessWithItsCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(10);  // a process that never ends fails the test
            std::thread other;
            app_->on_run_event([&](qx::kit::RunEvent& e) {
                if (e.kind == qx::kit::RunEvent::Kind::ready) app_->exit(5);
            });
            app_->on_last_step([&](int) -> int {
                other = lose_a_display_on_another_thread();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                throw std::runtime_error("the store is gone");
            });
            try {
                (void)app_->run();
            } catch (...) {
                std::_Exit(6);
            }
            // The thread waiting for the step ends the process.
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(5), "");
}

// A thread that asks the main thread for work through block_on: `outcome` gets "ran",
// or "refused" when block_on fails.
std::thread block_on_waiter(qx::kit::Application& app, std::promise<std::string>& outcome) {
    return std::thread([&app, &outcome] {
        try {
            (void)app.block_on([] { return 1; });
            outcome.set_value("ran");
        } catch (const std::future_error&) {
            outcome.set_value("refused");
        }
    });
}

// The last step, where the display is lost, tells on standard error what came of the
// waiter's block_on (within 5 s) and ends with the code plus 17.
[[noreturn]] void end_telling_block_on(qx::kit::Application& app, std::promise<std::string>& outcome, std::thread& waiter) {
    app.on_last_step([&](int code) {
        auto result = outcome.get_future();
        const bool ended = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        std::fprintf(stderr, "block_on:%s\n", ended ? result.get().c_str() : "still waiting");
        if (ended) waiter.join();
        return code + 17;
    });
    (void)app.run();
    std::_Exit(1);
}

// A thread waiting in block_on when the end comes, or calling it after, is not left
// waiting for a main loop that runs nothing more: block_on fails, and the last step
// that joins such a thread (as the runtime's stop does) goes on.
TEST_F(KitGuiTest, BlockOnFailsOnceTheEndHasCome) {
    enum class When { queued_before_the_exit, called_in_the_exit_event, called_in_the_last_step };
    for (When when : {When::queued_before_the_exit, When::called_in_the_exit_event, When::called_in_the_last_step}) {
        SCOPED_TRACE(static_cast<int>(when));
        std::promise<std::string> outcome;
        std::thread waiter;
        const auto start_waiter = [&] {
            waiter = block_on_waiter(*app_, outcome);
            // It has queued its work and waits (the main thread does not run it now).
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        std::string seen;
        app_->on_run_event([&](qx::kit::RunEvent& e) {
            if (e.kind == qx::kit::RunEvent::Kind::ready) app_->exit(4);
            if (e.kind == qx::kit::RunEvent::Kind::exit_requested && when == When::queued_before_the_exit) start_waiter();
            if (e.kind == qx::kit::RunEvent::Kind::exit && when == When::called_in_the_exit_event) start_waiter();
        });
        app_->on_last_step([&](int code) {
            if (when == When::called_in_the_last_step) start_waiter();
            auto result = outcome.get_future();
            seen = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? result.get() : "still waiting";
            return code;
        });
        EXPECT_EQ(app_->run(), 4);
        EXPECT_EQ(seen, "refused");
        app_.reset();  // the waiter, had it been left waiting, goes now
        waiter.join();
        SetUp();
    }
}

// An exit the hooks hold back is no end: the work a held-back quit asks of the main
// thread through block_on still runs, and the exit that follows passes.
TEST_F(KitGuiTest, BlockOnRunsWhileAnExitIsHeldBack) {
    std::promise<std::string> outcome;
    std::thread waiter;
    bool held = false;
    app_->on_run_event([&](qx::kit::RunEvent& e) {
        if (e.kind == qx::kit::RunEvent::Kind::ready) app_->exit(6);
        if (e.kind != qx::kit::RunEvent::Kind::exit_requested || std::exchange(held, true)) return;
        e.prevent_exit();
        waiter = std::thread([&] {
            block_on_waiter(*app_, outcome).join();
            app_->exit(6);
        });
    });
    EXPECT_EQ(app_->run(), 6);
    waiter.join();
    EXPECT_EQ(outcome.get_future().get(), "ran");
}

// The same where the display goes away: the main loop never runs again.
TEST_F(KitGuiTest, BlockOnFailsOnceTheDisplayIsLost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<std::string> outcome;
            std::thread waiter;
            app_->on_run_event([&](qx::kit::RunEvent& e) {
                if (e.kind == qx::kit::RunEvent::Kind::ready) {
                    ::shutdown(ConnectionNumber(gdk_x11_display_get_xdisplay(gdk_display_get_default())), SHUT_RDWR);
                } else if (e.kind == qx::kit::RunEvent::Kind::exit) {
                    waiter = block_on_waiter(*app_, outcome);
                }
            });
            end_telling_block_on(*app_, outcome, waiter);
        },
        ::testing::ExitedWithCode(17), "block_on:refused\n$");
}

// The display lost on the main thread while it runs a block_on's work (the work itself
// meets the broken connection): that work never returns, and the thread waiting for it
// is not left waiting under the last step that joins it.
TEST_F(KitGuiTest, BlockOnFailsWhenTheDisplayIsLostUnderItsWork) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<std::string> outcome;
            std::thread waiter;
            app_->on_run_event([&](qx::kit::RunEvent& e) {
                if (e.kind != qx::kit::RunEvent::Kind::ready) return;
                waiter = std::thread([&] {
                    try {
                        (void)app_->block_on([] {
                            GdkDisplay* display = gdk_display_get_default();
                            ::shutdown(ConnectionNumber(gdk_x11_display_get_xdisplay(display)), SHUT_RDWR);
                            gdk_display_sync(display);
                            return 1;
                        });
                        outcome.set_value("ran");
                    } catch (const std::future_error&) {
                        outcome.set_value("refused");
                    }
                });
            });
            end_telling_block_on(*app_, outcome, waiter);
        },
        ::testing::ExitedWithCode(17), "block_on:refused\n$");
}

TEST_F(KitGuiTest, RunCreatesOnlyWindowsMarkedForStartUp) {
    auto config = qx::kit::testing::test_config();
    config.windows[2].create = true;  // "stranger"
    app_.reset();
    app_ = std::make_unique<Application>(qx::kit::ApplicationOptions{
        .config = &config, .assets = qx::kit::testing::fixture_assets(), .grants = &qx::kit::product_grants()});
    std::vector<std::string> at_ready;
    app_->on_run_event([&](qx::kit::RunEvent& e) {
        if (e.kind != qx::kit::RunEvent::Kind::ready) return;
        for (const char* label : {"main", "overlay", "stranger"}) {
            if (app_->has_window(label)) at_ready.push_back(label);
        }
        app_->exit(0);
    });
    EXPECT_EQ(app_->run(), 0);
    EXPECT_EQ(at_ready, std::vector<std::string>{"stranger"});
    app_.reset();  // before `config` goes
}

TEST_F(KitGuiTest, LastWindowGoneRequestsExitWithoutCode) {
    open("stranger");
    std::vector<std::optional<int>> codes;
    app_->on_run_event([&](qx::kit::RunEvent& e) {
        if (e.kind == qx::kit::RunEvent::Kind::exit_requested) codes.push_back(e.exit_code);
    });
    app_->close_window("stranger");
    EXPECT_EQ(codes, (std::vector<std::optional<int>>{std::nullopt}));
}

TEST_F(KitGuiTest, MainThreadPostingAndState) {
    struct Counter {
        int value = 0;
    };
    EXPECT_TRUE(app_->manage(std::make_shared<Counter>()));
    EXPECT_FALSE(app_->manage(std::make_shared<Counter>(Counter{7})));
    EXPECT_EQ(app_->state<Counter>()->value, 0);
    EXPECT_EQ(app_->state<std::string>(), nullptr);

    std::thread::id ran_on;
    std::atomic<int> result = 0;
    std::thread worker([&] {
        result = app_->block_on([&] {
            ran_on = std::this_thread::get_id();
            return ++app_->state<Counter>()->value;
        });
    });
    ASSERT_TRUE(spin_until([&] { return result != 0; }));
    worker.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(result, 1);
    EXPECT_EQ(app_->block_on([] { return 5; }), 5);  // inline on the main thread

    // Work still queued when the application goes is dropped, not run against it.
    bool ran = false;
    app_->post([&] { ran = true; });
    app_.reset();
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    EXPECT_FALSE(ran);
}

TEST_F(KitGuiTest, WindowsFollowTheirDefinitions) {
    open("main");
    ASSERT_TRUE(app_->create_window("overlay").has_value());
    EXPECT_FALSE(app_->create_window("overlay").has_value());
    EXPECT_FALSE(app_->create_window("nowhere").has_value());
    EXPECT_TRUE(app_->is_window_visible("main"));
    EXPECT_FALSE(app_->is_window_visible("overlay"));
    auto* overlay = GTK_WINDOW(app_->native_window("overlay"));
    EXPECT_FALSE(gtk_window_get_decorated(overlay));
    EXPECT_FALSE(gtk_window_get_focus_on_map(overlay));
    EXPECT_STREQ(gtk_window_get_title(overlay), "Overlay");
    EXPECT_NE(gtk_window_get_icon(overlay), nullptr);
    EXPECT_FALSE(app_->has_window("tray"));
}

// The web processes serving this test's pages: WebKit's processes below this one.
std::vector<int> web_process_ids() {
    std::map<int, int> parent;
    std::vector<int> web;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        const int pid = std::stoi(name);
        parent[pid] = ppid;
        std::string comm;
        std::ifstream(entry.path() / "comm") >> comm;
        if (comm.starts_with("WebKitWebProces")) web.push_back(pid);
    }
    std::vector<int> mine;
    for (int pid : web) {
        for (int p = pid; p > 1 && parent.contains(p); p = parent[p]) {
            if (p == getpid()) {
                mine.push_back(pid);
                break;
            }
        }
    }
    return mine;
}

int web_processes() { return static_cast<int>(web_process_ids().size()); }

// All windows' pages run in one web process, also once the window that started it is
// gone.
TEST_F(KitGuiTest, WindowsShareOneWebProcess) {
    open("main");
    open("overlay");
    open("stranger");
    EXPECT_EQ(web_processes(), 1);
    app_->close_window("main");
    ASSERT_TRUE(spin_until([&] { return !app_->has_window("main"); }));
    open("main");
    EXPECT_EQ(eval("main", R"(return (await __qxIpc.invoke("echo", {})).window;)"), "main");
    EXPECT_EQ(eval("overlay", R"(return (await __qxIpc.invoke("echo", {})).window;)"), "overlay");
    EXPECT_EQ(web_processes(), 1);
}

// Every page leaves its script heap's full collections to the script engine's own timers:
// collecting only in the idle time between two frames, a page that draws every frame
// while events arrive would never be collected in full.
TEST_F(KitGuiTest, PagesAreCollectedOnTheScriptEnginesTimers) {
    WebKitFeature* idle_time = nullptr;
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), "OpportunisticSweepingAndGarbageCollection") == 0) {
            idle_time = feature;
        }
    }
    ASSERT_NE(idle_time, nullptr) << "this engine has no idle-time collection to turn off";
    for (const char* label : {"main", "overlay"}) {
        open(label);
        EXPECT_FALSE(webkit_settings_get_feature_enabled(webkit_web_view_get_settings(view(label)), idle_time))
            << label;
    }
    webkit_feature_list_unref(features);
}

// The value of `name` in this process's environment as it was started (the kernel's copy,
// which setenv does not change), or nullopt where it was unset.
std::optional<std::string> started_value(const std::string& name) {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string environment = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(in), {});
    const std::string key = std::string(1, '\0') + name + "=";
    const auto at = environment.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + key.size();
    return environment.substr(from, environment.find('\0', from) - from);
}

// The pages' web process starts without the script engine's last optimizing tier (the
// engine reads the option from the environment the process inherits), unless the
// application was started with a value of the user's own.
TEST_F(KitGuiTest, PagesRunWithoutTheScriptEnginesLastTier) {
    open("main");
    const std::string option = qx::kit::kScriptEngineLastTierOption;
    const std::string expected = option + "=" + started_value(option).value_or("0");
    const std::vector<int> ids = web_process_ids();
    ASSERT_FALSE(ids.empty());
    for (int pid : ids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        const std::string environment = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(environment.find(std::string(1, '\0') + expected + std::string(1, '\0')), std::string::npos)
            << "web process " << pid;
    }
}

// The programs started for the user (the browser for a link, an updated version of the
// application) get the option as this process started with it: the browser's own pages
// keep the engine's every tier, and a relaunch does not take the option for a value the
// user chose.
TEST_F(KitGuiTest, ProgramsStartedForTheUserKeepTheScriptEnginesOptionAsStarted) {
    open("main");
    const std::string key = std::string(qx::kit::kScriptEngineLastTierOption) + "=";
    std::optional<std::string> given;
    for (const std::string& entry : qx::started_environment()) {
        if (entry.starts_with(key)) given = entry.substr(key.size());
    }
    EXPECT_EQ(given, started_value(qx::kit::kScriptEngineLastTierOption));
}

// The definitions' window-button and theme settings reach the window manager's hints
// and the pages' colour scheme. (GTK keeps light and dark per screen: the last window
// created with a theme sets it for all.)
TEST_F(KitGuiTest, WindowButtonsAndThemeFollowTheirDefinitions) {
    static const AppConfig config = [] {
        AppConfig c = qx::kit::testing::test_config();
        c.windows = {
            WindowConfig{.label = "dark", .url = "index.html", .title = "Dark", .create = false, .minimizable = false,
                         .theme = Theme::Dark},
            WindowConfig{.label = "light", .url = "index.html", .title = "Light", .create = false,
                         .maximizable = false, .theme = Theme::Light},
        };
        return c;
    }();
    app_ = std::make_unique<Application>(qx::kit::ApplicationOptions{
        .config = &config, .assets = qx::kit::testing::fixture_assets(), .grants = &qx::kit::product_grants()});
    const auto dark_scheme = [&](const char* label) {
        return eval(label, "return matchMedia('(prefers-color-scheme: dark)').matches;");
    };
    // The functions field of the Motif hints: with "all" (1) set, the bits beside it are
    // the functions taken away (minimize 8, maximize 16).
    const auto functions = [&](const char* label) -> long {
        GdkAtom type{};
        gint format = 0, length = 0;
        guchar* data = nullptr;
        GdkAtom hints = gdk_atom_intern_static_string("_MOTIF_WM_HINTS");
        if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(app_->native_window(label))), hints, hints, 0, 5, FALSE,
                              &type, &format, &length, &data)) {
            return -1;
        }
        const long value = length >= 2 * static_cast<gint>(sizeof(long)) ? reinterpret_cast<long*>(data)[1] : -1;
        g_free(data);
        return value;
    };
    const auto variant = [&](const char* label) {
        GdkAtom type{};
        gint format = 0, length = 0;
        guchar* data = nullptr;
        if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(app_->native_window(label))),
                              gdk_atom_intern_static_string("_GTK_THEME_VARIANT"), GDK_NONE, 0, 16, FALSE, &type,
                              &format, &length, &data)) {
            return std::string();
        }
        std::string text(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
        g_free(data);
        return text;
    };

    open("dark");
    EXPECT_EQ(dark_scheme("dark"), true);
    EXPECT_EQ(variant("dark"), "dark");
    EXPECT_EQ(functions("dark"), 1 | 8);

    // The desktop prefers dark; a window that forces light is light all the same.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    open("light");
    EXPECT_TRUE(spin_until([&] { return dark_scheme("light") == false; }));
    EXPECT_EQ(variant("light"), "");  // the theme's own (light) look
    EXPECT_EQ(functions("light"), 1 | 16);
}

}  // namespace

namespace {

// The real web UI in the product's three windows: every page mounts and its scripts
// and style sheets load under the page policy.
class RealUiTest : public KitGuiTest {
protected:
    void SetUp() override {
        app_ = std::make_unique<Application>(qx::kit::ApplicationOptions{
            .config = &qx::kit::product_config(),
            .assets = qx::kit::testing::ui_assets(),
            .grants = &qx::kit::product_grants(),
        });
        app_->set_command_handler([](const CommandContext&, const json&, Reply reply) {
            reply.err({{"code", "internal"}, {"message", "no engine in this test"}});
        });
    }
};

TEST_F(RealUiTest, EveryPageMountsInItsWindow) {
    for (const char* label : {"main", "overlay", "tray"}) {
        open(label);
        const char* probe = R"(return {
            native: typeof window.__qxIpc === "object",
            window: document.documentElement.dataset.window,
            mounted: document.getElementById("root").childElementCount > 0,
            sheets: document.styleSheets.length,
        };)";
        ASSERT_TRUE(spin_until([&] { return eval(label, probe)["mounted"] == true; })) << label << eval(label, probe);
        auto state = eval(label, probe);
        EXPECT_EQ(state["native"], true) << label;
        EXPECT_EQ(state["window"], label);
        EXPECT_EQ(state["sheets"], 2) << label;
    }
    EXPECT_TRUE(app_->is_window_visible("main"));
    EXPECT_FALSE(app_->is_window_visible("overlay"));
    EXPECT_FALSE(app_->is_window_visible("tray"));
}

TEST_F(RealUiTest, MainWindowKeepsItsMinimumSize) {
    open("main");
    const int scale = eval("main", R"(return await __qxIpc.invoke("window:scale_factor", {});)").get<int>();
    eval("main", R"(return await __qxIpc.invoke("window:set_size", {width: 300, height: 200});)");
    EXPECT_TRUE(spin_until([&] {
        return eval("main", R"(return await __qxIpc.invoke("window:outer_size", {});)") ==
               json({{"width", 400 * scale}, {"height", 600 * scale}});
    })) << eval("main", R"(return await __qxIpc.invoke("window:outer_size", {});)");
}

}  // namespace

// Another thread meets the broken display first while the main thread runs a block_on
// work item; the main thread then meets it inside that work (and waits there for the
// process to end). The thread waiting in block_on must still be answered, so that a last
// step that joins it (as the runtime's stop does) ends.
TEST_F(KitGuiTest, ADisplayLostElsewhereWhileTheMainThreadRunsBlockOnWorkStillEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(15);  // a process that never ends fails the test
            std::promise<std::string> outcome;
            std::thread waiter;
            std::thread other;
            app_->on_run_event([&](qx::kit::RunEvent& e) {
                if (e.kind != qx::kit::RunEvent::Kind::ready) return;
                waiter = std::thread([&] {
                    try {
                        (void)app_->block_on([&] {
                            other = lose_a_display_on_another_thread();
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            break_the_display();
                            gdk_display_sync(gdk_display_get_default());
                            return 1;
                        });
                        outcome.set_value("ran");
                    } catch (const std::future_error&) {
                        outcome.set_value("refused");
                    }
                });
            });
            end_telling_block_on(*app_, outcome, waiter);
        },
        ::testing::ExitedWithCode(17), "block_on:refused\n$");
}
