#pragma once

// The logging facade. Every event has a level, a target (the module path of the code
// that emits it, e.g. "qx_engine::stream"), a short lower-case message without a final
// period, and named fields; errors go in the field `error`:
//
//     qx::log::warn("qx_desktop_lib", "show main failed", {{"error", qx::log::Display{e.message}}});
//     qx::log::info("qx_engine::stream", "stream opened", {{"stream", name}, {"rate", 24000}});
//
// Text fields (string, string_view, const char*) are written in double quotes with
// backslash escapes; Display, numbers and booleans are written as they are; a Secret
// is written as <redacted>. Events go to the installed pipeline (see log_setup.hpp) and
// to test captures; with neither, they are discarded.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "qx/secret.hpp"

namespace qx::log {

// In increasing severity.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level);

// A value written unquoted (an error's text, a count, an SDK version).
struct Display {
    std::string text;
};

// One named field of an event.
class Field {
public:
    enum class Kind : std::uint8_t { text, display };

    Field(std::string_view name, std::string_view text) : name_(name), view_(text), kind_(Kind::text) {}
    Field(std::string_view name, const char* text) : Field(name, std::string_view(text)) {}
    Field(std::string_view name, const std::string& text) : Field(name, std::string_view(text)) {}
    Field(std::string_view name, Display value)
        : name_(name), owned_(std::move(value.text)), owns_(true), kind_(Kind::display) {}
    Field(std::string_view name, const Secret&) : name_(name), view_("<redacted>"), kind_(Kind::display) {}
    Field(std::string_view name, bool value)
        : name_(name), view_(value ? "true" : "false"), kind_(Kind::display) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Field(std::string_view name, T value) : Field(name, Display{std::to_string(value)}) {}
    // Shortest round-trip text ("0.25", "3"); "NaN", "inf", "-inf" when not finite.
    Field(std::string_view name, double value);

    [[nodiscard]] std::string_view name() const { return name_; }
    // The value as given (unescaped, unquoted).
    [[nodiscard]] std::string_view value() const { return owns_ ? std::string_view(owned_) : view_; }
    [[nodiscard]] Kind kind() const { return kind_; }

private:
    std::string_view name_;
    std::string owned_;
    std::string_view view_;
    bool owns_ = false;
    Kind kind_;
};

// One event as sinks see it.
struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// Where events go. Sinks are called on the emitting thread and must be thread-safe.
class Sink {
public:
    virtual ~Sink() = default;
    // Whether the sink wants an event of this level and target (checked before fields
    // are formatted).
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
};

// Installs the process-wide pipeline; false (and the sink is not used) when one is
// already installed.
bool install_pipeline(std::shared_ptr<Sink> sink);
// Whether a pipeline is installed.
[[nodiscard]] bool has_pipeline();

// Adds or removes an extra sink that sees events beside the pipeline (test captures).
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);

// Whether any sink wants an event of this level and target.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// Emits one event.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::error, target, message, fields);
}

}  // namespace qx::log
