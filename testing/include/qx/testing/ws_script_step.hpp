#pragma once

// A step of a scripted fake service's script (FakeOpenAiPeer, FakeQwenPeer): what the
// service does next on a client's connection. Each service's Action type offers the steps
// that service supports as factories; WsScriptSteps gives every Action the common ones.

#include <cstdint>
#include <string>
#include <utility>

namespace qx::testing {

struct WsScriptStep {
    enum class Kind { text, binary, close, close_without_code, drop, silent, hold };
    Kind kind = Kind::text;
    std::string text;  // text or binary payload, or the close reason
    std::uint16_t code = 1000;
};

// The steps every scripted service supports, made as the service's own `Action` (a type
// derived from this one that adds no data).
template <class Action>
struct WsScriptSteps : WsScriptStep {
    static Action send(std::string text) { return make(Kind::text, std::move(text)); }
    static Action close(std::uint16_t code, std::string reason) { return make(Kind::close, std::move(reason), code); }
    static Action close_without_code() { return make(Kind::close_without_code); }
    // Closes the TCP connection without a close frame.
    static Action drop() { return make(Kind::drop); }

protected:
    static Action make(Kind kind, std::string text = {}, std::uint16_t code = 0) {
        Action a;
        a.kind = kind;
        a.text = std::move(text);
        a.code = code;
        return a;
    }
};

}  // namespace qx::testing
