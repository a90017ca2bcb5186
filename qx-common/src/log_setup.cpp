/*
 * Sets up logging to a daily file: init_logging opens the file, wraps it with the filter from the
 * environment in a FileSink, and installs that as the pipeline. Only then does it publish the raw
 * pointer for the fatal-signal report and install the panic hook, so the hook's handlers find the
 * sink in place.
 */
#include "qx/log_setup.hpp"

#include <cstdlib>

#include "log_setup_internal.hpp"
#include "qx/panic.hpp"

namespace qx::log {
namespace detail {

std::atomic<FileSink*> g_file_sink{nullptr};

}  // namespace detail

std::expected<std::filesystem::path, std::string> default_log_folder() {
    const std::filesystem::path tail = std::filesystem::path("io.orvandelle.desktop") / "logs";
    // A relative or empty value is passed over and HOME is tried next.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return std::filesystem::path(state) / tail;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "state" / tail;
    }
    return std::unexpected(std::string("no home folder: neither XDG_STATE_HOME nor HOME is set"));
}

FileSink::FileSink(Filter filter, std::unique_ptr<DailyFileWriter> writer)
    : filter_(std::move(filter)), writer_(std::move(writer)) {}

bool FileSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void FileSink::write(const Event& event) {
    writer_->write(format_line(event, writer_->clock().unix_us()));
}

std::expected<bool, std::string> init_logging(const std::filesystem::path& folder, const Clock& clock) {
    auto writer = DailyFileWriter::open(folder, std::string(kLogFilePrefix), clock);
    if (!writer) return std::unexpected(std::move(writer.error()));
    auto sink = std::make_shared<FileSink>(Filter::from_env(), std::move(*writer));
    FileSink* raw = sink.get();
    // False means a pipeline was there already; the new sink is released, which closes the file
    // just opened. The raw pointer is taken earlier because the move empties sink.
    if (!install_pipeline(std::move(sink))) return false;
    // The pipeline is never uninstalled, so the pointer stays valid.
    detail::g_file_sink.store(raw);
    install_panic_hook();
    return true;
}

}  // namespace qx::log
