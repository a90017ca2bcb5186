#pragma once

// Development builds can send the links the application opens (the sign-in page, the
// account pages) to a program of the developer's choice instead of the desktop's browser:
// the development setting QX_URL_OPENER names the program by its full path, and it is
// started with the URL as its one argument (no shell in between) and left running on its
// own. The development server's link follower uses it to complete a sign-in where there is
// no browser. Release builds ignore the setting.
//
//     if (auto program = url_opener_program()) opener = std::make_shared<ProgramUrlOpener>(*program);
//     opener->open_url("http://127.0.0.1:8787/app/authorize?...");   // runs "<program> <url>"

#include <expected>
#include <optional>
#include <string>

#include "qx/account/product.hpp"
#include "qx/account/url_opener.hpp"

namespace qx::desktop {

// The program QX_URL_OPENER names: none in release builds (`allow_setting` false), when
// the setting is absent or blank, or when it is not an absolute path. `env` defaults to
// the process environment.
[[nodiscard]] std::optional<std::string> url_opener_program(
    const account::EnvReader& env = {}, bool allow_setting = account::development_build());

class ProgramUrlOpener final : public account::UrlOpener {
public:
    explicit ProgramUrlOpener(std::string program);
    // Starts the program with the URL; the system's text when it could not be started.
    std::expected<void, std::string> open_url(const std::string& url) override;

private:
    std::string program_;
};

}  // namespace qx::desktop
