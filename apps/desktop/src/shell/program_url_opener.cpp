/*
 * Lets an environment setting choose the program that opens links, by validating the setting in
 * one function and launching the resulting path, detached, with the URL as its one argument.
 */
#include "qx/desktop/shell/program_url_opener.hpp"

#include <cstdlib>

#include "qx/desktop/common/child_process.hpp"
#include "qx/log.hpp"
#include "qx/unicode.hpp"

namespace qx::desktop {

std::optional<std::string> url_opener_program(const account::EnvReader& env, bool allow_setting) {
    if (!allow_setting) return std::nullopt;
    std::optional<std::string> setting;
    if (env) {
        setting = env("QX_URL_OPENER");
    } else if (const char* value = std::getenv("QX_URL_OPENER")) {
        setting = value;
    }
    if (!setting) return std::nullopt;
    const std::string_view program = unicode::trim(*setting);
    // Only an absolute path counts: " /opt/open " yields /opt/open, while "open" or a blank value
    // yields nullopt instead of a PATH search.
    if (program.empty() || program.front() != '/') return std::nullopt;
    return std::string(program);
}

ProgramUrlOpener::ProgramUrlOpener(std::string program) : program_(std::move(program)) {}

std::expected<void, std::string> ProgramUrlOpener::open_url(const std::string& url) {
    log::info("qx_desktop_lib::url_opener", "opening link with the development opener", {{"program", program_}});
    return spawn_detached({program_, url});
}

}  // namespace qx::desktop
