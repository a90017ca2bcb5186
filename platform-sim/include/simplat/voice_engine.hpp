#pragma once

// The voice-processing audio engine: an input node on the default input device, an
// output node on the default output device (or one chosen for it), and the nodes a
// client attaches: sinks that receive the input, sources that render output and mixers
// between them. While it runs, every cycle of the input device hands the input (32-bit
// float, one buffer per channel) to the sinks connected to the input node, and every
// cycle of the output device pulls the sources that reach the output node, converting
// their format to the device's.
//
//     auto engine = world.make_voice_engine();
//     std::string error;
//     engine->set_voice_processing_enabled(true, &error);
//     auto sink = engine->make_sink([&](const TimeStamp* t, std::uint32_t n, const BufferList* in) {...});
//     engine->attach(sink);
//     engine->connect(engine->input_node(), sink, engine->output_format(engine->input_node()));
//     engine->start(&error);
//
// The engine stops by itself when its configuration changes (a device it uses goes away,
// dies, changes rate, or the default it follows moves) and tells its observers, which
// run on the world's global queue. Injected failures (Call::kEnableVoiceProcessing,
// kSetOutputDevice, kStartEngine) make those calls fail with an error description.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "simplat/types.hpp"

namespace simplat {

namespace detail {
class Core;
struct EngineState;
}  // namespace detail

struct DuckingConfig {
    bool advanced = false;
    std::uint32_t level = 0;  // 10 minimum, 20 default, 30 mid, 40 maximum
};

class VoiceEngine {
public:
    using Node = std::uint32_t;
    // Receives `frames` frames of input with the input's time stamp.
    using SinkReceiver = std::function<Status(const TimeStamp* time, std::uint32_t frames, const BufferList* input)>;
    // Renders `frames` frames into `output` (the source's format) and may set *silence.
    using RenderBlock =
        std::function<Status(bool* silence, const TimeStamp* time, std::uint32_t frames, BufferList* output)>;
    using ObserverId = std::uint64_t;

    VoiceEngine(const VoiceEngine&) = delete;
    VoiceEngine& operator=(const VoiceEngine&) = delete;
    // Stops the engine.
    ~VoiceEngine();

    [[nodiscard]] Node input_node() const;
    [[nodiscard]] Node output_node() const;

    // Voice processing on the input (and output) node. Fails with a description when the
    // platform refuses.
    Status set_voice_processing_enabled(bool enabled, std::string* error);
    [[nodiscard]] bool voice_processing_enabled() const;
    void set_ducking(const DuckingConfig& config);
    [[nodiscard]] DuckingConfig ducking() const;

    // A node's output format on bus 0: for the input node the input device's rate and
    // channels, for the output node the output device's (rate 0 and no channels when the
    // device is missing), for a source its own, for other nodes 48000 Hz mono.
    [[nodiscard]] StreamFormat output_format(Node node) const;

    [[nodiscard]] Node make_sink(SinkReceiver receiver);
    [[nodiscard]] Node make_source(const StreamFormat& format, RenderBlock render);
    [[nodiscard]] Node make_mixer();
    // kIllegalOperation for an unknown node.
    Status attach(Node node);
    // Connects `from` to `to` with `format`; both must be attached (the input and output
    // nodes always are).
    Status connect(Node from, Node to, const StreamFormat& format);

    // Plays on this device instead of the default output. Fails with a description for a
    // device without output or an injected failure; the choice is kept for later starts.
    Status set_output_device(ObjectId device, std::string* error);
    // The device chosen with set_output_device, if any.
    [[nodiscard]] std::optional<ObjectId> output_device() const;

    void prepare();
    // Starts the I/O. Fails with a description when a device the graph needs is missing,
    // a format cannot be converted, or a failure was injected.
    Status start(std::string* error);
    // Stops the I/O; no node callback runs once this returns (unless called from one).
    void stop();
    [[nodiscard]] bool is_running() const;

    ObserverId observe_configuration_changes(std::function<void()> observer);
    void remove_observer(ObserverId id);

private:
    friend class World;
    explicit VoiceEngine(std::shared_ptr<detail::Core> core);

    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::EngineState> state_;
};

}  // namespace simplat
