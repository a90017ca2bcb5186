#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "qx/clock.hpp"
#include "qx/log.hpp"
#include "qx/log_file.hpp"
#include "qx/log_filter.hpp"

namespace qx::log {

// The application's log folder: $XDG_STATE_HOME/io.orvandelle.desktop/logs, or
// $HOME/.local/state/io.orvandelle.desktop/logs when XDG_STATE_HOME is unset, empty or
// not absolute. Not created here. Error when neither variable gives a folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_log_folder();

// The file prefix: files are "qx.log.YYYY-MM-DD".
inline constexpr std::string_view kLogFilePrefix = "qx.log";

// The pipeline's sink: the filter, the line format and the daily file writer.
class FileSink final : public Sink {
public:
    FileSink(Filter filter, std::unique_ptr<DailyFileWriter> writer);
    [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
    void write(const Event& event) override;
    [[nodiscard]] DailyFileWriter& writer() { return *writer_; }

private:
    Filter filter_;
    std::unique_ptr<DailyFileWriter> writer_;
};

// Starts logging into an existing folder: filter from QX_LOG (Filter::from_env), the
// daily file writer with prefix "qx.log" on the given clock, nothing on the console.
// Then installs the panic hook. Returns false when a pipeline was already installed
// (kept; no panic hook installed); an error when today's file cannot be opened.
[[nodiscard]] std::expected<bool, std::string> init_logging(const std::filesystem::path& folder,
                                                            const Clock& clock = system_clock());

}  // namespace qx::log
