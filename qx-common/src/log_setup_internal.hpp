#pragma once

#include <atomic>

#include "qx/log_setup.hpp"

namespace qx::log::detail {

// The installed file pipeline, for the fatal-signal report (which cannot take locks).
extern std::atomic<FileSink*> g_file_sink;

}  // namespace qx::log::detail
