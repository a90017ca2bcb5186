/*
 * Routes the command line of a later launch to a handler in the process that owns the application
 * name. claim() registers a GApplication; if another process owns the name, running it forwards
 * the arguments and yields an exit status. In the owner, the command-line signal is dispatched by
 * the main loop, and on_command_line copies the arguments for the stored handler. Arguments that
 * arrive before on_second_launch() has set one are dropped.
 */
#include "single_instance.hpp"

#include <exception>
#include <optional>

#include <gio/gio.h>

#include "qx/log.hpp"

namespace qx::desktop {

struct SingleInstance::Impl {
    GApplication* app = nullptr;
    Handler handler;
};

namespace {

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<SingleInstance::Impl*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    // Starts at 1 to skip the program name: {prog, a, b} gives {a, b}.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    run_later_launch_handler(impl->handler, std::move(args));
    // Becomes the forwarding launch's exit status, 0 even when the handler threw.
    return 0;
}

}  // namespace

void run_later_launch_handler(const SingleInstance::Handler& handler, std::vector<std::string> args) noexcept {
    // Nothing a later launch carries may end this one: no exception leaves through
    // GLib's frames, whatever its type.
    try {
        if (handler) handler(std::move(args));
    } catch (const std::exception& e) {
        log::error("qx_desktop_lib", "a later launch could not be handled", {{"error", log::Display{e.what()}}});
    } catch (...) {
        log::error("qx_desktop_lib", "a later launch could not be handled",
                   {{"error", log::Display{"an exception of an unknown type"}}});
    }
}

std::unique_ptr<SingleInstance> SingleInstance::claim(int argc, char** argv, std::optional<int>& forwarded) {
    auto impl = std::make_unique<Impl>();
    impl->app = g_application_new("io.orvandelle.desktop", G_APPLICATION_HANDLES_COMMAND_LINE);
    // The raw pointer survives the moves of `impl` below: only the unique_ptr moves, the Impl
    // stays at its address.
    g_signal_connect(impl->app, "command-line", G_CALLBACK(on_command_line), impl.get());
    GError* error = nullptr;
    if (!g_application_register(impl->app, nullptr, &error)) {
        log::warn("qx_desktop_lib", "single instance unavailable",
                  {{"error", log::Display{error ? error->message : "unknown"}}});
        g_clear_error(&error);
        // `forwarded` stays unset here, so the caller carries on as the first launch would.
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // Ownership of the name is known only once registration has succeeded.
    if (g_application_get_is_remote(impl->app)) {
        // A later launch: the running instance receives the arguments; this one ends.
        forwarded = g_application_run(impl->app, argc, argv);
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
    if (impl_ && impl_->app) g_object_unref(impl_->app);
}

void SingleInstance::on_second_launch(Handler handler) { impl_->handler = std::move(handler); }

}  // namespace qx::desktop
