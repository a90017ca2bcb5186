// qx-devserver: runs the development server until it is interrupted.
//
//     qx-devserver [--url-file PATH] [--sign-in] [--refuse-meter-open] [--quiet] [--meter-end-unanswered]
//                  [--line-spacing-ms N]
//
// Prints the site address (the value for the application's QX_SITE_URL) on its first
// line of output and, with --url-file, also writes it to PATH, so that a script can wait
// for the file. With --sign-in it first issues a sign-in token for the development account
// and stores it in the Secret Service where the application keeps its own, so that an
// application started afterwards on the same D-Bus session is signed in at once. Then one
// line per request answered, unless --quiet. With --refuse-meter-open every metered
// session's open is refused with 403, so that a start fails after "starting". With
// --meter-end-unanswered it takes the end of a metered session but never answers it.
// --line-spacing-ms sets the audio between two lines of the live translation (default
// 3000): 100 makes a two-hour meeting's 5,000 lines in about eight minutes.
// Ends on SIGINT or SIGTERM.

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "qx/account/token_store.hpp"
#include "qx/devserver/dev_server.hpp"
#include "qx/keychain/secret_service_key_store.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: qx-devserver [--url-file PATH] [--sign-in] [--refuse-meter-open] [--quiet] [--meter-end-unanswered]"
                         " [--line-spacing-ms N]\n");
    return 2;
}

// Writes `text` to `path` through a temporary file, so that a reader never sees half of it.
bool write_whole(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << text << '\n';
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url_file;
    bool quiet = false;
    bool sign_in = false;
    bool refuse_meter_open = false;
    bool end_unanswered = false;
    std::chrono::milliseconds line_spacing{3000};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--url-file" && i + 1 < argc) {
            url_file = argv[++i];
        } else if (arg == "--sign-in") {
            sign_in = true;
        } else if (arg == "--refuse-meter-open") {
            refuse_meter_open = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--meter-end-unanswered") {
            end_unanswered = true;
        } else if (arg == "--line-spacing-ms" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            unsigned ms = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (ec != std::errc() || end != value.data() + value.size() || ms == 0) return usage();
            line_spacing = std::chrono::milliseconds(ms);
        } else {
            return usage();
        }
    }

    // The signals are waited for below; blocked first so that no thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qx::devserver::DevServerOptions options;
    options.refuse_meter_open = refuse_meter_open;
    options.meter_end_unanswered = end_unanswered;
    options.line_spacing = line_spacing;
    if (!quiet) {
        options.log = [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };
    }
    qx::devserver::DevServer server(std::move(options));
    if (sign_in) {
        qx::keychain::SecretServiceKeyStore keys;
        if (!qx::account::save_stored_token(&keys, qx::Secret(server.issue_token()))) {
            std::fprintf(stderr, "qx-devserver: cannot store the sign-in token (no Secret Service?)\n");
            return 1;
        }
    }
    std::printf("%s\n", server.site_url().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "qx-devserver: site %s, live translation %s\n", server.site_url().c_str(),
                 server.live_url().c_str());
    if (!url_file.empty() && !write_whole(url_file, server.site_url())) {
        std::fprintf(stderr, "qx-devserver: cannot write %s\n", url_file.c_str());
        return 1;
    }

    int signal = 0;
    sigwait(&stop_signals, &signal);
    std::fprintf(stderr, "qx-devserver: stopping (%zu sign-ins, %zu sessions, %zu lines)\n", server.tokens_issued(),
                 server.sessions_opened(), server.lines_answered());
    return 0;
}
