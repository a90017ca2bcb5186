// The voice-processing audio engine: a small node graph over the world's devices.

#include "simplat/voice_engine.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core.hpp"

namespace simplat {

namespace detail {

// The kind decides where a node may stand: connect lets nothing leave a sink or the output node
// and nothing enter a source or the input node, and reaches walks on only through mixers.
enum class NodeKind { kInput, kOutput, kSink, kSource, kMixer };

// One node of the graph, with just the fields of its kind filled: sink for kSink, render and
// format for kSource. connect refuses a node until attached is true.
struct EngineNode {
    NodeKind kind = NodeKind::kMixer;
    bool attached = false;
    VoiceEngine::SinkReceiver sink;
    VoiceEngine::RenderBlock render;
    StreamFormat format;
};

// What the I/O procedures use while the engine runs: made at start, dropped after the
// procedures are gone, read only by the I/O thread in between.
struct IoPlan {
    // A source node as the output side plays it. render writes into scratch, buffers point at
    // scratch, and converter turns the result into the device's format.
    struct Source {
        VoiceEngine::RenderBlock render;
        StreamFormat format;
        std::unique_ptr<Converter> converter;
        std::vector<std::vector<float>> scratch;  // one buffer per channel of the source
        std::vector<Buffer> buffers;
        TimeStamp time;
    };
    std::vector<VoiceEngine::SinkReceiver> sinks;
    std::vector<Source> sources;
    // Stays kNoObject when the engine has no sink to feed; output_device does the same when there
    // is no source to play. engine_io compares against both to see what a device is used for.
    ObjectId input_device = kNoObject;
    ObjectId output_device = kNoObject;
};

// Everything here is guarded by Core::mutex, except `plan`'s insides (see IoPlan).
struct EngineState {
    std::map<VoiceEngine::Node, EngineNode> nodes;
    std::vector<std::pair<VoiceEngine::Node, VoiceEngine::Node>> connections;
    // 1 and 2 are taken by the input and output nodes.
    VoiceEngine::Node next_node = 3;
    bool voice_processing = false;
    DuckingConfig ducking;
    // Empty means that the world's default output is used.
    std::optional<ObjectId> chosen_output;
    // Can be false while plan and procs are still set: halt clears only this flag, and stop drops
    // the rest.
    bool running = false;
    // Fixed by start, so a later set_output_device does not change how the running engine reacts
    // to a new default.
    bool follows_default_output = false;
    std::shared_ptr<IoPlan> plan;
    std::vector<std::pair<ObjectId, IoProcId>> procs;  // device, procedure
    // Shared pointers, because a queued call must keep its observer alive even if the entry is
    // erased first.
    std::map<VoiceEngine::ObserverId, std::shared_ptr<std::function<void()>>> observers;
    VoiceEngine::ObserverId next_observer = 1;
};

namespace {

constexpr VoiceEngine::Node kInputNode = 1;
constexpr VoiceEngine::Node kOutputNode = 2;

std::string failure(const char* what, Status status) {
    return std::string(what) + " (OSStatus " + std::to_string(code(status)) + ")";
}

// Stops the engine's procedures where they are, without waiting (under the lock).
void halt(Core& core, EngineState& engine) {
    // The procedures stay registered and are only marked as stopped. Destroying them is left to
    // stop, since change_proc takes the mutex that is already held here and waits for the device's
    // cycle.
    for (const auto& [device, id] : engine.procs) {
        if (DeviceState* dev = core.device(device)) {
            for (auto& p : dev->procs) {
                if (p->id == id) {
                    p->started.store(false);
                }
            }
            core.update_cycles(*dev);
        }
    }
    engine.running = false;
}

// The engine's configuration changed under it: it stops and its observers hear of it.
void reconfigure(Core& core, EngineState& engine) {
    halt(core, engine);
    for (const auto& [id, observer] : engine.observers) {
        // Observers run later from the global queue and not under this lock, so they can call
        // start or stop on the engine.
        core.enqueue(core.global, Block{[observer] { (*observer)(); }, nullptr});
    }
}

// Splits the interleaved input into one buffer per channel and hands the list to each sink. Only
// the first buffer of the input is read. For 4096 bytes in 2 channels there are 4096 / (4 * 2) =
// 512 frames, and frame 3 of channel 1 comes from samples[3 * 2 + 1], the sample at index 7.
void deliver_input(IoPlan& plan, const BufferList* input, const TimeStamp* time) {
    if (input == nullptr || input->count == 0 || plan.sinks.empty()) {
        return;
    }
    const Buffer& in = input->buffers[0];
    // A channel count of 0 is taken as 1, which keeps the division below defined.
    const std::uint32_t channels = std::max<std::uint32_t>(1, in.channels);
    const std::uint32_t frames = in.bytes / (4 * channels);
    std::vector<std::vector<float>> split(channels, std::vector<float>(frames));
    const auto* samples = static_cast<const float*>(in.data);
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            split[c][f] = samples[static_cast<std::size_t>(f) * channels + c];
        }
    }
    std::vector<Buffer> buffers;
    for (auto& channel : split) {
        buffers.push_back(Buffer{1, frames * 4, channel.data()});
    }
    // The list points into split, which ends with this call, so a sink has to copy whatever it
    // wants to keep.
    const BufferList list{channels, buffers.data()};
    for (const auto& sink : plan.sinks) {
        sink(time, frames, &list);
    }
}

// The converter calls this when it needs source samples. It renders the requested number of frames
// into the source's own scratch and passes back pointers to it, so the samples stay in place until
// the next pull overwrites them.
Status pull_source(std::uint32_t* io_frames, BufferList* data, void* user) {
    auto& source = *static_cast<IoPlan::Source*>(user);
    const std::uint32_t frames = *io_frames;
    for (std::size_t c = 0; c < source.scratch.size(); ++c) {
        // Zeroed before rendering, so frames the render block does not write are silent. The
        // buffer pointers are set afterwards because assign may move the storage.
        source.scratch[c].assign(frames, 0.0f);
        source.buffers[c] = Buffer{1, frames * 4, source.scratch[c].data()};
    }
    BufferList list{static_cast<std::uint32_t>(source.buffers.size()), source.buffers.data()};
    bool silence = false;
    source.render(&silence, &source.time, frames, &list);
    // Counts frames in the source's own format, so each pull carries on where the one before
    // ended.
    source.time.sample_time += frames;
    for (std::uint32_t i = 0; i < data->count && i < source.buffers.size(); ++i) {
        data->buffers[i] = source.buffers[i];
    }
    return Status::kOk;
}

void render_output(IoPlan& plan, BufferList* output) {
    if (output == nullptr || output->count == 0) {
        return;
    }
    Buffer& out = output->buffers[0];
    const std::uint32_t channels = std::max<std::uint32_t>(1, out.channels);
    const std::uint32_t frames = out.bytes / (4 * channels);
    auto* mix = static_cast<float*>(out.data);
    std::vector<float> part(static_cast<std::size_t>(frames) * channels);
    for (auto& source : plan.sources) {
        std::fill(part.begin(), part.end(), 0.0f);
        // One interleaved buffer for all channels: 512 frames of 2 channels take 512 * 2 * 4 =
        // 4096 bytes.
        Buffer buffer{channels, frames * channels * 4, part.data()};
        BufferList list{1, &buffer};
        // Goes in as the frames wanted and is read again after fill, so that only the frames
        // reported are mixed.
        std::uint32_t got = frames;
        source.converter->fill(&pull_source, &source, &got, &list);
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) * channels; ++i) {
            mix[i] += part[i];
        }
    }
}

// The one procedure the engine registers on its devices. client is a bare pointer to the plan, so
// the plan must outlive the registration. A device in both roles has its input delivered before
// its output is rendered, within the same call.
Status engine_io(ObjectId device, const TimeStamp*, const BufferList* input, const TimeStamp* input_time,
                 BufferList* output, const TimeStamp*, void* client) {
    auto& plan = *static_cast<IoPlan*>(client);
    if (device == plan.input_device) {
        deliver_input(plan, input, input_time);
    }
    if (device == plan.output_device) {
        render_output(plan, output);
    }
    return Status::kOk;
}

// True when `from` feeds `to`, directly or through mixers (a loop of mixers is walked once).
bool reaches(const EngineState& engine, VoiceEngine::Node from, VoiceEngine::Node to) {
    // For source 3 into mixer 4 into output 2, the walk starts at 3, finds 4, which is an unseen
    // mixer, and pushes it; from 4 it finds 2 and returns true.
    std::vector<VoiceEngine::Node> pending{from};
    std::set<VoiceEngine::Node> seen{from};
    while (!pending.empty()) {
        const VoiceEngine::Node node = pending.back();
        pending.pop_back();
        for (const auto& [a, b] : engine.connections) {
            if (a != node) {
                continue;
            }
            // Tested ahead of the kind, so the target itself need not be a mixer.
            if (b == to) {
                return true;
            }
            auto it = engine.nodes.find(b);
            // insert reports false for a mixer met before, which is what ends the walk when mixers
            // form a loop.
            if (it != engine.nodes.end() && it->second.kind == NodeKind::kMixer && seen.insert(b).second) {
                pending.push_back(b);
            }
        }
    }
    return false;
}

// A chosen device is not replaced by the default when it is gone or has no output; the result is
// then kNoObject.
ObjectId output_device_of(Core& core, const EngineState& engine) {
    if (engine.chosen_output) {
        const DeviceState* dev = core.device(*engine.chosen_output);
        return dev != nullptr && dev->output ? dev->id : kNoObject;
    }
    const DeviceState* dev = core.device(core.default_output);
    return dev != nullptr && dev->output ? dev->id : kNoObject;
}

// A missing device, or one without a stream on the side asked for, gives a default StreamFormat
// instead of an error. Otherwise the format has one buffer per channel at the device's nominal
// rate.
StreamFormat device_format(const DeviceState* dev, bool input) {
    if (dev == nullptr || !(input ? dev->input : dev->output)) {
        return StreamFormat{};
    }
    const auto& stream = input ? dev->input : dev->output;
    return float32_format(dev->spec.nominal_rate, stream->channels, false);
}

}  // namespace

// Must be called with the mutex held, as remove_device does. A change is described by a device id,
// by the scope whose default moved, or by both; kNoObject and an empty scope match no engine.
void Core::engines_device_changed(ObjectId device, std::optional<std::uint32_t> default_scope) {
    std::erase_if(engines, [](const std::weak_ptr<EngineState>& e) { return e.expired(); });
    for (const auto& weak : engines) {
        auto engine = weak.lock();
        // halt clears running, so an engine stopped by one change is passed over by the next, and
        // its observers are not called again until it has been restarted.
        if (!engine || !engine->running || !engine->plan) {
            continue;
        }
        const IoPlan& plan = *engine->plan;
        // Input always comes from the default device, so a new default input touches any engine
        // that records. A new default output matters only to an engine started without a chosen
        // device.
        const bool hit = (device != kNoObject && (device == plan.input_device || device == plan.output_device)) ||
                         (default_scope == scope::kInput && plan.input_device != kNoObject) ||
                         (default_scope == scope::kOutput && engine->follows_default_output);
        if (hit) {
            reconfigure(*this, *engine);
        }
    }
}

}  // namespace detail

using detail::EngineNode;
using detail::EngineState;
using detail::NodeKind;

VoiceEngine::VoiceEngine(std::shared_ptr<detail::Core> core)
    : core_(std::move(core)), state_(std::make_shared<EngineState>()) {
    // Both fixed nodes start out attached, so connect accepts them without a call to attach.
    state_->nodes[detail::kInputNode] = EngineNode{.kind = NodeKind::kInput, .attached = true};
    state_->nodes[detail::kOutputNode] = EngineNode{.kind = NodeKind::kOutput, .attached = true};
}

// stop destroys the procedures before the plan they point to is released.
VoiceEngine::~VoiceEngine() { stop(); }

std::shared_ptr<VoiceEngine> World::make_voice_engine() {
    std::shared_ptr<VoiceEngine> engine(new VoiceEngine(core_));
    std::lock_guard lock(core_->mutex);
    // The core keeps only a weak pointer, so it does not hold the engine alive; expired entries
    // are swept out when the list is next walked for a change.
    core_->engines.push_back(engine->state_);
    return engine;
}

VoiceEngine::Node VoiceEngine::input_node() const { return detail::kInputNode; }
VoiceEngine::Node VoiceEngine::output_node() const { return detail::kOutputNode; }

// A failure leaves the setting as it was and fills the error text if one was asked for. The call
// is logged in both cases.
Status VoiceEngine::set_voice_processing_enabled(bool enabled, std::string* error) {
    std::lock_guard lock(core_->mutex);
    Status status = core_->take_fault(Call::kEnableVoiceProcessing, std::nullopt);
    if (status == Status::kOk && state_->running) {
        status = Status::kIllegalOperation;  // the platform refuses while the engine runs
    }
    if (status == Status::kOk) {
        state_->voice_processing = enabled;
    } else if (error != nullptr) {
        *error = detail::failure("voice processing unavailable", status);
    }
    core_->record(Call::kEnableVoiceProcessing, kNoObject, PropertyAddress{}, status);
    return status;
}

bool VoiceEngine::voice_processing_enabled() const {
    std::lock_guard lock(core_->mutex);
    return state_->voice_processing;
}

void VoiceEngine::set_ducking(const DuckingConfig& config) {
    std::lock_guard lock(core_->mutex);
    state_->ducking = config;
}

DuckingConfig VoiceEngine::ducking() const {
    std::lock_guard lock(core_->mutex);
    return state_->ducking;
}

// Devices are looked up at the time of the call, so the answer for the input and output nodes
// changes with the defaults. Sinks and mixers report a fixed mono format at 48000, and an unknown
// node gives a default StreamFormat.
StreamFormat VoiceEngine::output_format(Node node) const {
    std::lock_guard lock(core_->mutex);
    auto it = state_->nodes.find(node);
    if (it == state_->nodes.end()) {
        return StreamFormat{};
    }
    switch (it->second.kind) {
        case NodeKind::kInput: return detail::device_format(core_->device(core_->default_input), true);
        case NodeKind::kOutput:
            return detail::device_format(core_->device(detail::output_device_of(*core_, *state_)), false);
        case NodeKind::kSource: return it->second.format;
        default: return float32_format(48000, 1, false);
    }
}

// The new node is not attached yet: attach has to come before connect. Ids only count upwards, so
// none is handed out twice.
VoiceEngine::Node VoiceEngine::make_sink(SinkReceiver receiver) {
    std::lock_guard lock(core_->mutex);
    const Node id = state_->next_node++;
    state_->nodes[id] = EngineNode{.kind = NodeKind::kSink, .sink = std::move(receiver)};
    return id;
}

// The format is stored unchecked; start finds out whether it can be converted for the output
// device.
VoiceEngine::Node VoiceEngine::make_source(const StreamFormat& format, RenderBlock render) {
    std::lock_guard lock(core_->mutex);
    const Node id = state_->next_node++;
    state_->nodes[id] = EngineNode{.kind = NodeKind::kSource, .render = std::move(render), .format = format};
    return id;
}

VoiceEngine::Node VoiceEngine::make_mixer() {
    std::lock_guard lock(core_->mutex);
    const Node id = state_->next_node++;
    state_->nodes[id] = EngineNode{.kind = NodeKind::kMixer};
    return id;
}

Status VoiceEngine::attach(Node node) {
    std::lock_guard lock(core_->mutex);
    auto it = state_->nodes.find(node);
    if (it == state_->nodes.end()) {
        return Status::kIllegalOperation;
    }
    it->second.attached = true;
    return Status::kOk;
}

// Only records the edge. Connections are read by start, so one made while the engine runs takes
// effect at the next start. The same pair may be added twice, and a source is still played once,
// because reaches only answers whether there is a path.
Status VoiceEngine::connect(Node from, Node to, const StreamFormat& format) {
    std::lock_guard lock(core_->mutex);
    auto a = state_->nodes.find(from);
    auto b = state_->nodes.find(to);
    if (a == state_->nodes.end() || b == state_->nodes.end() || !a->second.attached || !b->second.attached ||
        from == to || a->second.kind == NodeKind::kSink || a->second.kind == NodeKind::kOutput ||
        b->second.kind == NodeKind::kSource || b->second.kind == NodeKind::kInput) {
        return Status::kIllegalOperation;
    }
    (void)format;  // mixers and the output node convert whatever arrives
    state_->connections.emplace_back(from, to);
    return Status::kOk;
}

Status VoiceEngine::set_output_device(ObjectId device, std::string* error) {
    std::lock_guard lock(core_->mutex);
    Status status = core_->take_fault(Call::kSetOutputDevice, std::nullopt);
    if (status == Status::kOk) {
        const detail::DeviceState* dev = core_->device(device);
        status = dev == nullptr || !dev->output ? Status::kBadDevice : Status::kOk;
    }
    if (status == Status::kOk) {
        // Only remembered here: a running engine keeps the device in its plan until it is stopped
        // and started again.
        state_->chosen_output = device;
    } else if (error != nullptr) {
        *error = detail::failure("the device cannot be used for output", status);
    }
    core_->record(Call::kSetOutputDevice, device, PropertyAddress{}, status);
    return status;
}

std::optional<ObjectId> VoiceEngine::output_device() const {
    std::lock_guard lock(core_->mutex);
    return state_->chosen_output;
}

void VoiceEngine::prepare() {}

// Works in three phases. Under the lock it picks the sinks and sources that have a path and builds
// their converters. Without the lock it creates and starts the procedures, since create_proc and
// change_proc lock the mutex themselves. Under the lock again it stores the plan and marks the
// engine as running. Starting a running engine returns kOk and changes nothing.
Status VoiceEngine::start(std::string* error) {
    auto fail = [&](const char* what, Status status) {
        if (error != nullptr) {
            *error = detail::failure(what, status);
        }
        return status;
    };
    {
        std::lock_guard lock(core_->mutex);
        if (state_->running) {
            return Status::kOk;
        }
    }
    // stop locks the mutex, so the check above has to release it first.
    stop();  // drops what a configuration change left halted
    auto plan = std::make_shared<detail::IoPlan>();
    {
        std::lock_guard lock(core_->mutex);
        const Status fault = core_->take_fault(Call::kStartEngine, std::nullopt);
        core_->record(Call::kStartEngine, kNoObject, PropertyAddress{}, fault);
        if (fault != Status::kOk) {
            return fail("the engine could not start", fault);
        }
        for (const auto& [id, node] : state_->nodes) {
            // A sink without a path from the input is left out and is no error, as long as
            // something else can run.
            if (node.kind == NodeKind::kSink && detail::reaches(*state_, detail::kInputNode, id)) {
                plan->sinks.push_back(node.sink);
            }
        }
        // Pointers into the node map, used only while this lock keeps the map from changing.
        std::vector<const EngineNode*> sources;
        for (const auto& [id, node] : state_->nodes) {
            if (node.kind == NodeKind::kSource && detail::reaches(*state_, id, detail::kOutputNode)) {
                sources.push_back(&node);
            }
        }
        if (plan->sinks.empty() && sources.empty()) {
            return fail("the engine has nothing to run", Status::kIllegalOperation);
        }
        if (!plan->sinks.empty()) {
            const detail::DeviceState* in = core_->device(core_->default_input);
            if (in == nullptr || !in->input) {
                return fail("no input device", Status::kBadDevice);
            }
            plan->input_device = in->id;
        }
        if (!sources.empty()) {
            // Gives kNoObject for a device without an output stream, so a device found here has
            // one to read the channel count from.
            plan->output_device = detail::output_device_of(*core_, *state_);
            const detail::DeviceState* out = core_->device(plan->output_device);
            if (out == nullptr) {
                return fail("no output device", Status::kBadDevice);
            }
            // Interleaved, because render_output has the converter fill a single buffer holding
            // all channels.
            const StreamFormat to = float32_format(out->spec.nominal_rate, out->output->channels, true);
            for (const EngineNode* node : sources) {
                detail::IoPlan::Source source;
                source.render = node->render;
                source.format = node->format;
                source.converter.reset(new Converter(core_, node->format, to));
                // An unusable format shows up here, before any procedure exists, so there is
                // nothing to undo.
                if (source.converter->restart() != Status::kOk) {
                    return fail("the source's format cannot be played", Status::kFormatNotSupported);
                }
                const std::uint32_t channels = std::max<std::uint32_t>(1, node->format.channels_per_frame);
                // Only the number of channels is set here; pull_source sizes each channel once it
                // knows the frame count.
                source.scratch.resize(channels);
                source.buffers.resize(channels);
                source.time.flags = time_flag::kSampleTimeValid;
                // The list must not grow once the procedures run, because pull_source is given a
                // pointer to an element of it.
                plan->sources.push_back(std::move(source));
            }
        }
        state_->follows_default_output = !state_->chosen_output;
    }
    // One procedure per device; a device that is both input and output gets one.
    std::vector<ObjectId> devices;
    // Input 10 and output 12 give two entries, 10 for both gives one, and kNoObject is skipped.
    for (const ObjectId d : {plan->input_device, plan->output_device}) {
        if (d != kNoObject && std::find(devices.begin(), devices.end(), d) == devices.end()) {
            devices.push_back(d);
        }
    }
    std::vector<std::pair<ObjectId, IoProcId>> procs;
    for (const ObjectId d : devices) {
        IoProcId id = 0;
        // The procedure gets a bare pointer. The local plan owns the object until it is moved into
        // the state below, and that move does not change its address.
        Status s = detail::create_proc(*core_, d, &detail::engine_io, plan.get(), &id);
        if (s == Status::kOk) {
            // Listed before it is started, so a procedure that was created but would not start is
            // destroyed along with those of the earlier devices.
            procs.emplace_back(d, id);
            s = detail::change_proc(*core_, Call::kStartIo, d, id, detail::ProcChange::kStart);
        }
        if (s != Status::kOk) {
            for (const auto& [dev, proc] : procs) {
                detail::change_proc(*core_, Call::kDestroyIoProc, dev, proc, detail::ProcChange::kDestroy);
            }
            return fail("the device would not run", s);
        }
    }
    // The I/O thread may be calling the procedures by now. They reach the plan through their
    // client pointer and need nothing from the state set here.
    std::lock_guard lock(core_->mutex);
    state_->plan = std::move(plan);
    state_->procs = std::move(procs);
    state_->running = true;
    return Status::kOk;
}

// Takes the procedures and the plan out of the state under the lock, then destroys the procedures
// without it, because change_proc locks the mutex and waits for the device's cycle. A second call
// finds nothing left to destroy.
void VoiceEngine::stop() {
    std::vector<std::pair<ObjectId, IoProcId>> procs;
    std::shared_ptr<detail::IoPlan> plan;
    {
        std::lock_guard lock(core_->mutex);
        procs = std::move(state_->procs);
        // A moved-from vector is only promised to be valid, not empty, so it is cleared
        // explicitly.
        state_->procs.clear();
        plan = std::move(state_->plan);
        state_->running = false;
    }
    for (const auto& [device, id] : procs) {
        detail::change_proc(*core_, Call::kDestroyIoProc, device, id, detail::ProcChange::kDestroy);
    }
    // `plan` goes here, after no procedure can use it any more.
}

bool VoiceEngine::is_running() const {
    std::lock_guard lock(core_->mutex);
    return state_->running;
}

// The observer is called from the global queue after the engine has been halted, so is_running is
// false by then unless someone has started it again.
VoiceEngine::ObserverId VoiceEngine::observe_configuration_changes(std::function<void()> observer) {
    std::lock_guard lock(core_->mutex);
    const ObserverId id = state_->next_observer++;
    state_->observers[id] = std::make_shared<std::function<void()>>(std::move(observer));
    return id;
}

void VoiceEngine::remove_observer(ObserverId id) {
    std::lock_guard lock(core_->mutex);
    state_->observers.erase(id);
}

// Has the effect of a device change without one: each running engine is halted and its observers
// are queued. Halted engines are passed over.
void World::post_engine_configuration_change() {
    std::lock_guard lock(core_->mutex);
    std::erase_if(core_->engines, [](const std::weak_ptr<EngineState>& e) { return e.expired(); });
    for (const auto& weak : core_->engines) {
        if (auto engine = weak.lock(); engine && engine->running && engine->plan) {
            detail::reconfigure(*core_, *engine);
        }
    }
}

}  // namespace simplat
