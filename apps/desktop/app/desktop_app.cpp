#include "desktop_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "desktop_ui_assets.hpp"
#include "driver_digests.hpp"
#include "kit_window_host.hpp"
#include "qx/account/account.hpp"
#include "qx/account/device_identity.hpp"
#include "qx/account/product.hpp"
#include "qx/account/profile_refresh.hpp"
#include "qx/account/sign_in_callback.hpp"
#include "qx/account/site_pages.hpp"
#include "qx/account/url_opener.hpp"
#include "qx/account/window_events.hpp"
#include "qx/desktop/commands/account_commands.hpp"
#include "qx/desktop/shell/app_credentials.hpp"
#include "qx/desktop/shell/audio_backend_choice.hpp"
#include "qx/desktop/common/child_process.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/commands/driver_commands.hpp"
#include "qx/desktop/commands/start_hotkeys.hpp"
#include "qx/desktop/commands/tray_menu_command.hpp"
#include "qx/desktop/commands/updater_commands.hpp"
#include "qx/desktop/vmic/driver_installer.hpp"
#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/shell/malloc_arenas.hpp"
#include "qx/desktop/shell/program_url_opener.hpp"
#include "qx/desktop/shell/quit_sequence.hpp"
#include "qx/desktop/update/self_check.hpp"
#include "qx/desktop/update/signed_archive_facility.hpp"
#include "qx/desktop/update/skipped_versions.hpp"
#include "qx/desktop/update/started_version.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/desktop/shell/startup.hpp"
#include "qx/desktop/shell/system_settings.hpp"
#include "qx/desktop/shell/tray_menu.hpp"
#include "qx/desktop/shell/ui_sink.hpp"
#include "qx/desktop/shell/hotkey_service.hpp"
#include "qx/desktop/shell/instance_lock.hpp"
#include "qx/meter/meter.hpp"
#include "qx/desktop/update/updater.hpp"
#include "qx/desktop/shell/window_control.hpp"
#include "qx/engine/engine_creation.hpp"
#include "qx/keychain/secret_service_key_store.hpp"
#include "qx/kit/application.hpp"
#include "qx/kit/process_environment.hpp"
#include "qx/kit/product_config.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/log_setup.hpp"
#include "qx/panic.hpp"
#include "qx/realtime_priority.hpp"
#include "qx/rt/blocking_exit.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/store/store.hpp"
#include "qx/sync/sync_worker.hpp"
#include "qx/private_folder.hpp"
#include "qx/rt/spawn_detached.hpp"
#include "single_instance.hpp"

namespace qx::desktop {
namespace {

namespace asio = boost::asio;
constexpr std::string_view k_target = "qx_desktop_lib";

// The folder of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

// The resources of an installed layout ("resources" in the application's own folder);
// none elsewhere.
std::optional<std::filesystem::path> resources_dir() {
    auto layout = InstalledLayout::of_running_process();
    if (!layout) return std::nullopt;
    return layout->resources();
}

// The launch arguments that are links of the schemes the configuration claims.
std::vector<std::string> launch_deep_links(const std::vector<std::string>& args) {
    static const std::vector<std::string> schemes = deep_link_schemes(kit::product_config().plugin("deep-link"));
    return deep_links(args, schemes);
}

// Starts `command_line` once this process has ended, watching its start, then asks the
// application to exit: the relaunch after an installed update.
void relaunch_after_exit(kit::Application& kit, const std::vector<std::string>& command_line, const StartWatch& watch) {
    if (auto waiting = spawn_when_gone(::getpid(), command_line, watch); !waiting) {
        log::warn("qx_desktop_lib::updater", "relaunch failed", {{"error", log::Display{waiting.error()}}});
    }
    kit.exit(0);
}

// Named events of the account, sync and updater reach the windows here.
class HostWindowEvents final : public account::WindowEvents {
public:
    explicit HostWindowEvents(std::shared_ptr<WindowHost> host) : host_(std::move(host)) {}
    std::expected<void, std::string> emit(std::string_view name, std::string payload_json) override {
        return host_->emit(name, std::move(payload_json));
    }
    void show_main_window() override {
        (void)host_->post([host = host_] { desktop::show_main_window(*host, std::nullopt); });
    }

private:
    std::shared_ptr<WindowHost> host_;
};

// The desktop's browser, reached on the main thread.
class KitBrowser final : public account::UrlOpener {
public:
    explicit KitBrowser(kit::Application& app) : app_(app) {}
    std::expected<void, std::string> open_url(const std::string& url) override {
        try {
            return app_.block_on([&] { return app_.open_url(url); });
        } catch (const std::future_error&) {
            // The application has come to its end: its main loop opens nothing more.
            return std::unexpected(std::string("the application is ending"));
        }
    }

private:
    kit::Application& app_;
};

// Where the application's links open: the desktop's browser, or in a development build
// the program the development setting names; system-settings links open the desktop's
// settings either way.
std::shared_ptr<account::UrlOpener> link_opener(kit::Application& kit) {
    std::shared_ptr<account::UrlOpener> browser;
    if (auto program = url_opener_program()) {
        browser = std::make_shared<ProgramUrlOpener>(std::move(*program));
    } else {
        browser = std::make_shared<KitBrowser>(kit);
    }
    return std::make_shared<SystemSettingsUrlOpener>(std::move(browser));
}

// The application's one asynchronous runtime: a few worker threads over one io_context.
class Runtime {
public:
    // The workers run at normal priority: besides the streams' 20 ms ticks they carry
    // everything asynchronous in the application (HTTP and TLS, WebSocket messages, the
    // language model's replies, exports, update downloads), whose length nothing bounds.
    // Real-time priority stays with the audio threads, whose every wake-up is one block.
    explicit Runtime(unsigned threads) : guard_(asio::make_work_guard(ioc_)) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { ioc_.run(); });
        }
    }
    ~Runtime() { stop(); }
    // Ends every task and joins the workers (all but the calling one, when a worker
    // stops it); later calls do nothing.
    void stop() {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        }
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    [[nodiscard]] asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    // Hint 1: a handler posted from a runtime thread stays on that thread's own queue and the
    // other thread is not woken for it, so a session's 20 ms ticks cost one wake-up each instead
    // of two threads trading every hand-off. The context stays fully locked (both threads still
    // run it); it only asks that handlers stay short, which is why slow work (store commits,
    // file and keychain jobs) runs on the blocking pool and the speaker labeller on its own thread.
    asio::io_context ioc_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Everything start-up creates, kept for the life of the process.
struct App {
    kit::Application& kit;
    std::shared_ptr<KitWindowHost> host;
    CommandDispatcher& dispatcher;
    asio::any_io_executor runtime;
    std::vector<std::string> args;  // the launch arguments, without the program's name
    ThisStart this_start;           // what the environment says about this start
    std::vector<std::string> launch_links;

    std::filesystem::path log_dir;
    std::filesystem::path data_dir;
    std::shared_ptr<store::Store> store;
    std::optional<net::HttpClient> client;
    std::optional<account::Account> account;
    // The usage meter: the engine's meter and the providers' source of account-issued
    // credentials, one object in both roles.
    std::shared_ptr<meter::Meter> meter;
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<Updater> updater;
    std::shared_ptr<HotkeyService> hotkeys;
    std::shared_ptr<QuitSequence> quit;
    // Hands a later launch's links to the account, each as the bytes it came with: a
    // link that is not a URL (a byte that is not UTF-8, say) is refused there.
    std::function<void(const std::vector<std::string>& links)> deep_link_listener;
};

// The shell's side of show_main_window and quit_app.
class Shell final : public AppShell {
public:
    explicit Shell(App& app) : app_(app) {}
    void show_main_window(std::optional<std::string> route) override {
        (void)app_.host->post([host = app_.host, route = std::move(route)] { desktop::show_main_window(*host, route); });
    }
    void request_quit() override {
        if (!app_.quit) {
            app_.kit.exit(0);
            return;
        }
        app_.quit->start_quit(0);
    }

private:
    App& app_;
};

// Ends a start that cannot go on before its log exists: one line on standard error says
// why, and the process ends with status 1.
[[noreturn]] void cannot_start(const std::string& why) {
    std::fprintf(stderr, "%s could not start: %s.\n", std::string(account::kProductName).c_str(), why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The exit status of a start that cannot open its database.
constexpr int kExitDatabaseUnavailable = 3;

// Ends a start whose database cannot be opened (locked or busy in another program,
// read-only, a full disk, unreadable): said in the log and in one line on standard
// error, with a status of its own. No panic: it is no fault of the program, and a first
// start of an update that ends so is tried again rather than taken for a crash. The
// line names the file once, with the store's reason without its kind.
[[noreturn]] void database_unavailable(const std::filesystem::path& file, const store::StoreError& error) {
    log::error(k_target, "the database cannot be opened; this start ends",
               {{"file", log::Display{file.string()}}, {"error", log::Display{error.message()}}});
    std::fprintf(stderr, "%s could not open its database %s: %s.\n", std::string(account::kProductName).c_str(),
                 file.c_str(), error.detail().c_str());
    std::fflush(stderr);
    std::_Exit(kExitDatabaseUnavailable);
}

std::vector<StartupStep> startup_steps(App& a) {
    auto env = process_env();
    return {
        {"logging",
         [&a]() -> std::expected<void, std::string> {
             auto folder = log::default_log_folder();
             if (!folder) return std::unexpected(folder.error());
             // Without its log the application does not start; nothing can be logged yet,
             // so the reason goes to standard error.
             if (const auto ec = create_private_directories(*folder)) {
                 cannot_start("its log folder " + folder->string() + " cannot be created (" + ec.message() + ")");
             }
             a.log_dir = *folder;
             if (auto started = log::init_logging(*folder); !started) cannot_start(started.error());
             return {};
         }},
        {"database",
         [&a, env]() -> std::expected<void, std::string> {
             auto folder = data_folder(env);
             if (!folder) return std::unexpected(folder.error());
             a.data_dir = *folder;
             // A migration that takes long tells the watch over a first start it works.
             auto store = store::Store::open(*folder / kDatabaseFile, qx::system_clock(),
                                             store::OpenProgress{.tick = [&a] { note_start_up_progress(a.this_start); }});
             if (!store) database_unavailable(*folder / kDatabaseFile, store.error());
             a.store = *store;
             log::info(k_target, "starting", {{"product", account::kProductName}});
             return {};
         }},
        {"account",
         [&a, env]() -> std::expected<void, std::string> {
             auto client = account::build_server_client(net::https_proxy_from_env());
             if (client) {
                 a.client = *client;
             } else {
                 log::error("qx_desktop_lib::account", "no http client", {{"error", log::Display{client.error().message}}});
             }
             auto browser = link_opener(a.kit);
             a.account.emplace(account::AccountOptions{
                 .site = account::site_url(),
                 .device_id = account::hardware_id(),
                 .client = a.client,
                 .events = std::make_shared<HostWindowEvents>(a.host),
                 .opener = browser,
                 .keys = std::make_shared<keychain::SecretServiceKeyStore>(),
                 .executor = a.runtime,
             });
             remove_legacy_meter_record(a.data_dir);
             a.meter = meter::meter_for_account(*a.account);
             return {};
         }},
        {"engine",
         [&a, env]() -> std::expected<void, std::string> {
             engine::EngineParts parts;
             parts.store = a.store;
             parts.credentials = std::make_shared<AppCredentials>(
                 /*managed=*/true, std::make_shared<keychain::SecretServiceKeyStore>());
             auto browser = link_opener(a.kit);
             auto account = *a.account;
             parts.sink = std::make_shared<UiSink>(
                 a.host, UiCommandHooks{
                             .open_url = [browser](const std::string& url) { return browser->open_url(url); },
                             .open_account_page =
                                 [account, &a](engine::AccountPage page) {
                                     const auto language = a.engine ? a.engine->settings().ui_language : std::string();
                                     account::open_account_page(account, page, language);
                                 },
                         });
             parts.net.https_proxy = provider_proxy(env);
             parts.net.aoq = load_aoq_connector(executable_dir(), a.log_dir / "aoq");
             parts.net.managed = a.meter;
             parts.meter = a.meter;
             parts.account = a.account->access();
             parts.options = engine_options(env, voiceprint_model(env, resources_dir(), a.data_dir));

             auto choice = AudioBackendChoice::from_environment();
             a.engine = engine::create_engine(std::move(parts), audio_backend_factory(std::move(choice)), a.runtime);
             a.account->set_glossary_reload(account::engine_glossary_reload(a.engine));
             a.account->set_live_session_end(account::engine_live_session_end(a.engine));
             a.kit.manage(a.engine);
             a.dispatcher.states().manage_engine(std::make_shared<EngineCommands>(a.engine));
             return {};
         }},
        {"tray icon",
         [&a]() -> std::expected<void, std::string> {
             auto tray = create_tray(a.kit, a.dispatcher.states(), std::string(account::kProductName));
             if (!tray) return std::unexpected(tray.error());
             return {};
         }},
        {"account service",
         [&a]() -> std::expected<void, std::string> {
             a.dispatcher.states().manage(ManagedState::Account, std::make_shared<account::Account>(*a.account));
             qx::rt::spawn_detached(a.runtime, account::account_refresh_loop(*a.account));
             a.dispatcher.states().manage(ManagedState::Sync, sync::start_sync_worker(a.runtime, *a.account, a.store));
             return {};
         }},
        {"deep links",
         [&a]() -> std::expected<void, std::string> {
             a.deep_link_listener = [account = *a.account](const std::vector<std::string>& links) {
                 for (const auto& url : links) account::handle_deep_link(account, url);
             };
             for (const auto& url : a.launch_links) account::handle_deep_link(*a.account, url);
             return {};
         }},
        {"updater",
         [&a]() -> std::expected<void, std::string> {
             // The running tree, marked or not: the facility refuses an unmarked one
             // itself, so that the reason shows in the update state.
             auto layout = InstalledLayout::of_executable();
             auto key = configured_update_key(kit::product_config().plugin("updater"));
             if (!key) log::error("qx_desktop_lib::updater", "no update key", {{"error", log::Display{key.error()}}});
             std::shared_ptr<UpdateFacility> facility;
             if (a.client && layout && key) {
                 facility = std::make_shared<SignedArchiveFacility>(
                     *a.client, SignedArchiveConfig{.current_version = std::string(account::kProductVersion),
                                                    .public_key = *key,
                                                    .layout = *layout,
                                                    .download_dir = a.data_dir / "updates",
                                                    .launch_args = a.args,
                                                    .relaunch = [&kit = a.kit](std::vector<std::string> command_line,
                                                                               StartWatch watch) {
                                                        relaunch_after_exit(kit, command_line, watch);
                                                    }});
             }
             auto host = a.host;
             auto engine = a.engine;
             a.updater = Updater::create({
                 // The account's server: the built-in site, or in a development build
                 // QX_SITE_URL, so that an installed development build talks to one server.
                 .endpoint = facility ? updater_endpoint(std::getenv("QX_UPDATE_ENDPOINT"), a.account->site())
                                      : std::nullopt,
                 .current_version = std::string(account::kProductVersion),
                 .device_id = update_device_id(a.account->device_id()),
                 .facility = facility,
                 .emit = [host](std::string_view event, const std::string& payload) {
                     return host->emit(event, payload);
                 },
                 .ui_language = [engine]() -> std::optional<std::string> { return engine->settings().ui_language; },
                 .skipped = std::make_shared<SkippedVersions>(a.data_dir / kSkippedVersionsFile),
             });
             a.dispatcher.states().manage(ManagedState::Updater, a.updater);
             a.dispatcher.states().manage_update_gate(a.updater);
             install_updater_commands(a.dispatcher);
             a.updater->start_loop(a.runtime);
             return {};
         }},
        {"virtual microphone installer",
         [&a]() -> std::expected<void, std::string> {
             // The plug-in is carried among the resources of the installed layout; the
             // install runs through pkexec after the bundle and script match this build.
             auto installer = std::make_shared<DriverInstaller>(DriverConfig{
                 .plugin_dir = kDefaultPluginDir,
                 .resources = []() -> std::expected<std::filesystem::path, std::string> {
                     auto layout = InstalledLayout::of_running_process();
                     if (!layout) return std::unexpected(layout.error());
                     return layout->resources();
                 },
                 .expected_digest = std::string(carried_driver_digest()),
                 .expected_script_digest = std::string(driver_script_digest()),
                 .runner = std::make_shared<PkexecRunner>(),
             });
             install_driver_commands(a.dispatcher, std::move(installer));
             return {};
         }},
        {"hotkeys",
         [&a]() -> std::expected<void, std::string> {
             // Without an X display the hotkey commands only save their settings.
             a.hotkeys = start_hotkeys(a.kit, a.dispatcher, a.runtime);
             return {};
         }},
        {"windows",
         [&a]() -> std::expected<void, std::string> {
             for (const auto& def : kit::product_config().windows) {
                 if (auto created = a.kit.create_window(def.label); !created) return std::unexpected(created.error());
             }
             return {};
         }},
        {"main window watcher",
         [&a]() -> std::expected<void, std::string> {
             qx::rt::spawn_detached(a.runtime,
                                    main_window_watch_task(*a.host, rt::steady_runtime_clock(),
                                                           [engine = a.engine](bool on) {
                                                               note_main_window_on_screen(*engine, on);
                                                           }));
             if (!a.engine->settings().onboarding_done) show_main_window(*a.host, "/onboarding");
             return {};
         }},
        {"previous version",
         [&a]() -> std::expected<void, std::string> {
             // The start-up has completed: the relaunch's waiter is told, and once this
             // version has started (started_version.hpp) the tree an update replaced goes.
             // The mark is written off this thread, which is the one whose death signal
             // counts: it is cleared here, before the mark.
             if (a.this_start.started_mark) outlive_waiter();
             auto layout = InstalledLayout::of_running_process();
             if (!layout) {
                 note_start_up_completed(a.this_start);
                 return {};
             }
             auto settle = [](InstalledLayout installed, ThisStart start,
                              std::shared_ptr<SkippedVersions> skipped) -> asio::awaitable<void> {
                 // Named jobs: a lambda made inside the co_await expression is destroyed
                 // twice by this compiler.
                 auto settle_job = [installed, start, skipped] {
                     return settle_started_version(installed, start, skipped.get());
                 };
                 auto noted = co_await rt::spawn_blocking(std::move(settle_job));
                 if (!noted || noted->count() == 0) co_return;
                 co_await rt::sleep(rt::steady_runtime_clock(), *noted);
                 auto retire_job = [installed, skipped] {
                     settle_proven_version(installed, account::kProductVersion, skipped.get());
                 };
                 (void)co_await rt::spawn_blocking(std::move(retire_job));
             };
             qx::rt::spawn_detached(a.runtime,
                                    settle(*layout, a.this_start,
                                           std::make_shared<SkippedVersions>(a.data_dir / kSkippedVersionsFile)));
             return {};
         }},
    };
}

// The exit status of a launch that finds its data folder in use by another instance.
constexpr int kExitFolderInUse = 2;

// A launch that cannot take the data folder's lock ends, saying why in the log and on
// standard error; it has opened nothing of the folder's but its log.
int refuse_launch(const std::filesystem::path& folder, const InstanceLockRefusal& refusal) {
    if (auto logs = log::default_log_folder()) {
        if (!create_private_directories(*logs)) (void)log::init_logging(*logs);
    }
    const std::string holder = refusal.holder ? std::to_string(*refusal.holder) : std::string("unknown");
    if (refusal.held) {
        log::error(k_target, "the data folder is in use by another instance; this launch ends",
                   {{"folder", log::Display{folder.string()}}, {"holder", log::Display{holder}}});
        std::fprintf(stderr,
                     "%s is already running on %s (process %s) and could not be reached; this launch ends.\n",
                     std::string(account::kProductName).c_str(), folder.c_str(), holder.c_str());
    } else {
        log::error(k_target, "the data folder could not be locked; this launch ends",
                   {{"folder", log::Display{folder.string()}}, {"error", log::Display{refusal.error}}});
        std::fprintf(stderr, "%s could not lock its data folder %s (%s); this launch ends.\n",
                     std::string(account::kProductName).c_str(), folder.c_str(), refusal.error.c_str());
    }
    return kExitFolderInUse;
}

}  // namespace

// The check mode (self_check.hpp): the start-up as far as it goes without the user's
// data, the display or the network, then the version on standard output.
int self_check() {
    try {
        const auto& config = kit::product_config();
        if (auto key = configured_update_key(config.plugin("updater")); !key) {
            std::fprintf(stderr, "self-check: %s\n", key.error().c_str());
            return 1;
        }
        const auto assets = ui_assets();
        for (const auto& key : assets.keys()) {
            if (!assets.get(key)) {
                std::fprintf(stderr, "self-check: the web asset %s cannot be read\n", std::string(key).c_str());
                return 1;
            }
        }
        for (const auto& window : config.windows) {
            if (!assets.get("/" + window.url)) {
                std::fprintf(stderr, "self-check: the page %s of the window %s is missing\n", window.url.c_str(),
                             window.label.c_str());
                return 1;
            }
        }
        auto layout = InstalledLayout::of_executable();
        if (!layout) {
            std::fprintf(stderr, "self-check: %s\n", layout.error().c_str());
            return 1;
        }
        if (auto whole = check_tree_contents(*layout); !whole) {
            std::fprintf(stderr, "self-check: %s\n", whole.error().c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "self-check: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", std::string(account::kProductVersion).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run(int argc, char** argv) {
    // Before any thread starts: the threads share two malloc arenas (malloc_arenas.hpp),
    // and the variables the process sets for itself and its web processes are set before
    // a thread of its own or of GLib's can read the environment (process_environment.hpp;
    // the one thread already there, the web engine's library's own, does not read it).
    limit_malloc_arenas();
    kit::prepare_process_environment();
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // The updater's check of a new tree, and nothing else uses this flag.
    if (args.size() == 1 && args[0] == kSelfCheckFlag) return self_check();
    const ThisStart this_start = ThisStart::from_environment();
    // The first starts of a version installed on quit run under the relaunch's watch.
    const auto installed = InstalledLayout::of_running_process();
    bool went_on = false;
    if (installed) {
        if (auto end = hand_start_to_waiter(*installed, this_start, args, &went_on)) return *end;
    }

    // A second launch hands its arguments to the running instance and ends. Under a
    // relaunch's waiter that counts as a completed start-up: the running instance is
    // the one that goes on.
    std::optional<int> forwarded;
    auto instance = SingleInstance::claim(argc, argv, forwarded);
    if (forwarded) {
        note_start_up_completed(this_start);
        // A version put back records its failed version even where another launch came
        // first to the instance name.
        if (installed && this_start.rolled_back_reason) {
            if (auto folder = data_folder(process_env())) {
                SkippedVersions skipped(*folder / kSkippedVersionsFile);
                settle_forwarded_start(*installed, this_start, &skipped);
            }
        }
        return *forwarded;
    }

    // One instance per data folder, also where the running one could not be reached
    // above (no session bus): the lock is held until the process ends, and taken before
    // anything of the folder's (the store, the settings) is opened.
    std::optional<InstanceLock> folder_lock;
    if (auto folder = data_folder(process_env())) {
        auto taken = InstanceLock::take(*folder);
        if (!taken) {
            if (installed && this_start.rolled_back_reason) {
                SkippedVersions skipped(*folder / kSkippedVersionsFile);
                settle_forwarded_start(*installed, this_start, &skipped);
            }
            return refuse_launch(*folder, taken.error());
        }
        folder_lock.emplace(std::move(*taken));
    }
    // The running instance now; one that went on to another launch's watched start asks
    // the launcher again, since that start has ended.
    if (installed) {
        if (auto end = go_on_as_instance(*installed, this_start, args, went_on)) return *end;
    }

    std::unique_ptr<kit::Application> kit_app;
    try {
        const char* automation = std::getenv("QX_TEST_AUTOMATION");
        kit_app = std::make_unique<kit::Application>(kit::ApplicationOptions{
            .config = &kit::product_config(),
            .assets = ui_assets(),
            .grants = &kit::product_grants(),
            .automation = automation && std::string_view(automation) == "1",
        });
    } catch (const std::exception& e) {
        log::error(k_target, "application framework failed", {{"error", log::Display{e.what()}}});
        std::fprintf(stderr, "%s could not start: %s.\n", std::string(account::kProductName).c_str(), e.what());
        return 1;
    }
    kit::Application& kit = *kit_app;
    // The limit on real-time CPU and its handler, before any thread (an audio backend's)
    // asks for real-time priority.
    install_realtime_guard();
    Runtime runtime(2);
    CommandDispatcher dispatcher(runtime.executor());
    auto host = std::make_shared<KitWindowHost>(kit);
    App a{.kit = kit, .host = host, .dispatcher = dispatcher, .runtime = runtime.executor(), .args = args,
          .this_start = this_start, .launch_links = launch_deep_links(args)};

    // A later launch only brings the main window forward; links of the application's
    // scheme go to the deep-link listener.
    instance->on_second_launch([&a](std::vector<std::string> second) {
        show_main_window(*a.host, std::nullopt);
        auto links = launch_deep_links(second);
        if (!links.empty() && a.deep_link_listener) a.deep_link_listener(links);
    });

    install_shell_commands(dispatcher, std::make_shared<Shell>(a));
    kit.set_command_handler([&dispatcher](const kit::CommandContext& c, const nlohmann::json& args_json,
                                          kit::Reply reply) {
        auto shared = std::make_shared<kit::Reply>(std::move(reply));
        const bool known = dispatcher.invoke(c.command, args_json, c.window, [shared](bool ok, std::string json) {
            if (ok) {
                shared->ok_text(json);
            } else {
                shared->err_text(json);
            }
        });
        if (!known) shared->err_text(json::dump(nlohmann::json(CommandDispatcher::not_found_text(c.command))));
    });
    // Closing the main window hides it; every other window closes normally. A page that
    // goes (reloaded, its web process ended, its window closed) lets go of what it held.
    kit.on_window_event([&kit, &dispatcher](kit::WindowEvent& e) {
        if (e.kind == kit::WindowEvent::Kind::page_gone || e.kind == kit::WindowEvent::Kind::destroyed) {
            dispatcher.page_gone(e.label);
            return;
        }
        if (e.kind != kit::WindowEvent::Kind::close_requested || e.label != kMainWindow) return;
        e.prevent_close();
        kit.hide_window(kMainWindow);
    });

    bool started = false;
    kit.on_run_event([&](kit::RunEvent& e) {
        switch (e.kind) {
        case kit::RunEvent::Kind::ready:
            if (!started) {
                started = true;
                auto steps = startup_steps(a);
                // Each step done tells a watch over this first start that it is working.
                for (auto& step : steps) {
                    step.run = [run = std::move(step.run), &a]() -> std::expected<void, std::string> {
                        auto done = run();
                        note_start_up_progress(a.this_start);
                        return done;
                    };
                }
                if (auto done = run_startup(steps); !done) panic("setup failed: " + done.error());
                a.quit = std::make_shared<QuitSequence>(
                    QuitHooks{
                        .stop_session = engine_stop(a.engine),
                        .shutdown = [engine = a.engine] { engine->shutdown_token().cancel(); },
                        .install_pending_update = [updater = a.updater] { return updater->install_pending_update(); },
                        .request_exit = [&kit](std::int32_t code) { kit.exit(code); },
                        .show_main_window = [host = a.host] { show_main_window(*host, std::nullopt); },
                        .block_on = [ex = a.runtime](asio::awaitable<void> op) { block_on(ex, std::move(op)); },
                    },
                    a.runtime);
            }
            break;
        case kit::RunEvent::Kind::exit_requested:
            if (a.quit && a.quit->on_run_event(ExitRequested{e.exit_code})) e.prevent_exit();
            break;
        case kit::RunEvent::Kind::exit:
            // The global shortcuts end first, their event thread with them: on every exit,
            // that of a lost display too, which ends the process right after this event.
            if (a.hotkeys) a.hotkeys->facility().close();
            if (a.quit) (void)a.quit->on_run_event(ExitEvent{});
            host->loop_ended();
            break;
        }
    });
    // The last step of every end, the quit's and the lost display's alike.
    kit.on_last_step([&runtime](int code) {
        // The runtime's tasks use the windows, the dispatcher and the engine: they end first.
        runtime.stop();
        // Store work still running or queued (a commit that outlasted the stop's bound, and
        // the writes behind it) is waited for, as long again as the stop's bound; a keyring
        // call waiting for its prompt must not keep the process, and its instance lock, alive.
        return rt::end_blocking_work(code, kQuitStopLimit);
    });
    const int code = kit.run();
    // A later launch that reaches the loop from here on (the framework's teardown runs
    // the loop once more) finds nothing to hand its links to: the state it would reach
    // goes before the framework does.
    instance->on_second_launch(nullptr);
    return code;
}

}  // namespace qx::desktop
