/*
 * Turns the text of an IPC message into a command name with its arguments, and wraps results and
 * failures as {"ok": ...} or {"err": ...} replies. A message must pass the size and depth limits
 * before the JSON parser builds a tree from it; the checks of its shape follow. A refusal comes
 * back as the error string of the std::expected.
 */
#include "qx/kit/ipc_message.hpp"

#include <algorithm>

#include "qx/json.hpp"

namespace qx::kit {
namespace {

// Nesting depth of a JSON text, counting brackets outside strings. Used only as a
// bound: the parser still checks the text.
int max_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so that the quote in \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        // The text {"a":[1]} reaches depth 1 at the brace and 2 at the bracket, so the result is
        // 2.
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
        else if (c == '}' || c == ']') --depth;
    }
    return deepest;
}

// Replies may carry any text a handler produced; invalid UTF-8 is replaced rather
// than failing the reply.
using qx::json::dump;

}  // namespace

std::expected<IpcCall, std::string> parse_ipc_call(std::string_view text) {
    if (text.size() > k_max_ipc_message_bytes) return std::unexpected("message too large");
    if (max_depth(text) > k_max_ipc_depth) return std::unexpected("message nested too deeply");
    // With false as the last argument, a syntax error gives a discarded value instead of an
    // exception.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("malformed message");
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
        return std::unexpected("message without a command name");
    }
    // Missing and null arguments both leave this empty object in place, so args is an object in
    // each call returned.
    IpcCall call{.command = cmd->get<std::string>(), .args = nlohmann::json::object()};
    if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
        if (!args->is_object()) return std::unexpected("command arguments must be an object");
        call.args = std::move(*args);
    }
    return call;
}

std::string ipc_ok(const nlohmann::json& value) { return dump(nlohmann::json{{"ok", value}}); }

std::string ipc_err(const nlohmann::json& failure) { return dump(nlohmann::json{{"err", failure}}); }

std::string ipc_err(std::string_view code, std::string_view message) {
    return ipc_err(nlohmann::json{{"code", std::string(code)}, {"message", std::string(message)}});
}

std::string json_text(const nlohmann::json& value) { return dump(value); }

// The value is pasted in unparsed, so it must already be one complete JSON text: [1] becomes
// {"ok":[1]}.
std::string ipc_ok_text(std::string_view value_json) { return "{\"ok\":" + std::string(value_json) + "}"; }

std::string ipc_err_text(std::string_view failure_json) { return "{\"err\":" + std::string(failure_json) + "}"; }

}  // namespace qx::kit
