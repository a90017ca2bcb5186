// A stand-in for the vendor's real-time audio SDK, written from what the bridge calls:
// one engine per process, configuration calls that are recorded and answer with
// scripted codes, and delegate callbacks delivered from threads of its own.

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "aoq_client_sdk.h"
#include "aoq_standin_control.hpp"

// Default visibility lets dlsym find the symbol even in a build that hides others, and C linkage
// keeps its name unmangled. Written directly on a declaration, extern "C" also gives a const
// object external linkage, which it would otherwise lack.
#define AOQ_EXPORT extern "C" __attribute__((visibility("default")))

// The bridge only passes this pointer back; the entry points below ignore it and go to the one
// World.
struct AoqEngine {
    int id = 0;
};

namespace aoq_standin {
namespace {

// A delegate reference taken under the world's lock and released after the call.
class DelegateRef {
public:
    DelegateRef() = default;
    // Copies the callback table and takes one reference through it, so the delegate must still be
    // alive at this moment. Code that copies a stored reference therefore does so under the lock.
    explicit DelegateRef(const AoqEngineDelegate& d) : d_(d), held_(true) { d_.retain(d_.self); }
    // The reference changes hands without another retain; clearing the source's flag keeps it from
    // being released twice.
    DelegateRef(DelegateRef&& o) noexcept : d_(o.d_), held_(o.held_) { o.held_ = false; }
    DelegateRef& operator=(DelegateRef&& o) noexcept {
        if (this != &o) {
            // Gives back the reference held so far before the new one overwrites the table needed
            // to release it.
            reset();
            d_ = o.d_;
            held_ = o.held_;
            o.held_ = false;
        }
        return *this;
    }
    ~DelegateRef() { reset(); }
    void reset() {
        if (held_) d_.release(d_.self);
        // Cleared so that a second reset, or the destructor after a reset, releases nothing.
        held_ = false;
    }
    explicit operator bool() const { return held_; }
    const AoqEngineDelegate* operator->() const { return &d_; }

private:
    AoqEngineDelegate d_{};
    bool held_ = false;
};

// Holds all state of the imitated SDK. The bridge drives one side through the exported class
// table, and a controlling program scripts results and triggers callbacks through Control.
// Delegate callbacks run on separate threads and without mutex_ held by the caller of the
// callback, so a callback may itself call the SDK.
class World final : public Control {
public:
    // --- the SDK side ---

    int32_t record(Call call) {
        Control::CallAnswer answer;
        int32_t code = 0;
        {
            std::lock_guard guard(mutex_);
            const auto it = results_.find(call.method);
            // A method with no scripted result succeeds with 0. The call is logged either way, so
            // refused calls show up in calls() too.
            code = it == results_.end() ? 0 : it->second;
            calls_.push_back(call);
            answer = answer_;
        }
        // Runs on a copy and after the lock is released: deliver locks mutex_ itself, and the
        // mutex is not recursive.
        if (answer) deliver(answer(call));
        return code;
    }

    // Delivers data messages in order on an SDK thread, joined by settle().
    void deliver(std::vector<std::vector<std::uint8_t>> messages) {
        if (messages.empty()) return;
        std::lock_guard guard(mutex_);
        // The new reference is taken under the lock, so destroy cannot give up the stored one
        // between the check and the retain.
        DelegateRef delegate = delegate_ ? DelegateRef(*delegate_.operator->()) : DelegateRef();
        if (!delegate) return;
        // The thread owns both the reference and the messages, so they outlast this call. One
        // thread sends the whole batch, which is what keeps it in order.
        replies_.emplace_back([d = std::move(delegate), messages = std::move(messages)]() {
            for (const auto& m : messages) {
                const AoqDataMsg msg{m.data(), static_cast<uint32_t>(m.size())};
                d->on_data_msg(d->self, &msg);
            }
        });
    }

    AoqEngine* create_engine(const AoqCreateConfig* config, const AoqEngineDelegate* delegate) {
        Call call{"createEngine", std::chrono::steady_clock::now(), {config->enable_dump_audio}, {config->work_dir, config->extras}, {}};
        // Recorded before locking, because record takes the same mutex. A scripted nonzero code or
        // a null delegate gives no engine, which qxaq_session_connect reports as -4.
        if (record(std::move(call)) != 0 || delegate == nullptr) return nullptr;
        std::lock_guard guard(mutex_);
        // One counter only rises while the other falls again in destroy: after two creates and one
        // destroy they are 2 and 1.
        ++created_;
        ++live_;
        engine_.id = created_;
        delegate_ = DelegateRef(*delegate);
        return &engine_;
    }

    void destroy() {
        record(Call{"destroy", std::chrono::steady_clock::now(), {}, {}, {}});
        // Both references are moved out under the lock but released when these locals go out of
        // scope, after the lock is gone, so the delegate's release code does not run under mutex_.
        DelegateRef delegate;
        DelegateRef observer;
        {
            std::lock_guard guard(mutex_);
            // Keeps the count from going negative when destroy is called with no engine.
            if (live_ > 0) --live_;
            delegate = std::move(delegate_);
            observer = std::move(observer_);
        }
    }

    int32_t set_observer(const AoqEngineDelegate* observer) {
        const int32_t code = record(Call{"setAudioFrameObserver", std::chrono::steady_clock::now(), {observer != nullptr}, {}, {}});
        // A scripted failure or a null observer leaves the current observer in place.
        if (code == 0 && observer != nullptr) {
            DelegateRef ref(*observer);
            std::lock_guard guard(mutex_);
            observer_ = std::move(ref);
        }
        return code;
    }

    int32_t push(const char* stream_id, const AoqAudioFrameData* f) {
        std::chrono::milliseconds stall{0};
        {
            std::lock_guard guard(mutex_);
            // Takes the stall and sets it back to zero in one step, so it delays a single push.
            std::swap(stall, stall_);
        }
        const auto* data = static_cast<const uint8_t*>(f->data_ptr);
        // The samples are copied, since the bridge reuses its frame slots later. The time is taken
        // before any stall, so it shows when the push arrived.
        Call call{"pushAudioExternalStreamData",
                  std::chrono::steady_clock::now(),
                  {f->data_size, f->num_of_samples, f->bytes_per_sample, f->num_of_channels, f->samples_per_sec,
                   f->push_sequence},
                  {stream_id},
                  {data, data + f->data_size}};
        const int32_t code = record(std::move(call));
        // Sleeps without the lock, so other SDK calls go on while this push is held up.
        if (stall.count() > 0) std::this_thread::sleep_for(stall);
        return code;
    }

    int32_t send_data(const AoqDataMsg* msg) {
        const int32_t code = record(Call{"sendDataMsg", std::chrono::steady_clock::now(), {}, {}, {msg->data, msg->data + msg->size}});
        std::lock_guard guard(mutex_);
        // A refused message gets no reply.
        if (code == 0 && reply_) {
            DelegateRef delegate = delegate_ ? DelegateRef(*delegate_.operator->()) : DelegateRef();
            if (delegate) {
                // The reply is copied into the thread, so a later reply_to_data does not change
                // one on its way. Each reply has its own thread, so replies to separate messages
                // have no fixed order among themselves.
                replies_.emplace_back([d = std::move(delegate), reply = *reply_]() {
                    const AoqDataMsg answer{reply.data(), static_cast<uint32_t>(reply.size())};
                    d->on_data_msg(d->self, &answer);
                });
            }
        }
        return code;
    }

    // --- the control face ---

    void reset() override {
        // Threads are finished before anything is cleared, so no late call lands in the emptied
        // log. This must come before locking, since settle takes mutex_ itself. The engine counts,
        // the delegate and the observer are kept.
        stop_storm();
        settle();
        std::lock_guard guard(mutex_);
        results_.clear();
        calls_.clear();
        stall_ = {};
        reply_.reset();
        answer_ = nullptr;
    }

    void answer_calls(CallAnswer answer) override {
        std::lock_guard guard(mutex_);
        answer_ = std::move(answer);
    }

    void set_result(std::string_view method, std::int32_t code) override {
        std::lock_guard guard(mutex_);
        // The code holds for each later call of the method until it is replaced or reset. The name
        // must be spelled as it is recorded, such as "startAudioPlayer".
        results_[std::string(method)] = code;
    }

    void stall_next_push(std::chrono::milliseconds duration) override {
        std::lock_guard guard(mutex_);
        stall_ = duration;
    }

    void reply_to_data(std::vector<std::uint8_t> reply) override {
        std::lock_guard guard(mutex_);
        reply_ = std::move(reply);
    }

    std::vector<Call> calls(std::string_view method) const override {
        std::lock_guard guard(mutex_);
        // An empty name selects the whole log. The result is a copy, so it can be read while
        // further calls are being recorded.
        if (method.empty()) return calls_;
        std::vector<Call> out;
        for (const auto& c : calls_) {
            if (c.method == method) out.push_back(c);
        }
        return out;
    }

    int engines_created() const override {
        std::lock_guard guard(mutex_);
        return created_;
    }

    int live_engines() const override {
        std::lock_guard guard(mutex_);
        return live_;
    }

    void emit_status(std::int64_t status) override {
        on_sdk_thread(false, [&](const AoqEngineDelegate* d) { d->on_connection_status_change(d->self, status); });
    }

    void emit_error(std::int64_t code, std::optional<std::string> message) override {
        // A missing message is passed as a null pointer, which is distinct from an empty string.
        // Capturing by reference works because on_sdk_thread joins its thread before it returns.
        on_sdk_thread(false, [&](const AoqEngineDelegate* d) { d->on_error(d->self, code, message ? message->c_str() : nullptr); });
    }

    void emit_warning(std::int64_t code, std::optional<std::string> message) override {
        on_sdk_thread(false, [&](const AoqEngineDelegate* d) { d->on_warning(d->self, code, message ? message->c_str() : nullptr); });
    }

    void emit_data(std::vector<std::uint8_t> bytes) override {
        on_sdk_thread(false, [&](const AoqEngineDelegate* d) {
            const AoqDataMsg msg{bytes.data(), static_cast<uint32_t>(bytes.size())};
            d->on_data_msg(d->self, &msg);
        });
    }

    // The frame points at these bytes during the callback, so the returned vector shows whatever
    // the observer wrote into them. With no observer they come back unchanged.
    std::vector<std::uint8_t> emit_playback(PlaybackFrame frame) override {
        on_sdk_thread(true, [&](const AoqEngineDelegate* d) {
            AoqAudioFrameData data = describe(frame);
            d->on_playback_audio_frame(d->self, &data);
        });
        return frame.bytes;
    }

    void start_storm(unsigned threads) override {
        // Set before the threads start; a loop that read false first would end without a single
        // round.
        storming_.store(true);
        std::lock_guard guard(storm_mutex_);
        for (unsigned i = 0; i < threads; ++i) storm_.emplace_back([this] { storm_loop(); });
    }

    void stop_storm() override {
        // Cleared before the joins, so each loop finishes its current round and ends; otherwise
        // the joins would never return.
        storming_.store(false);
        std::lock_guard guard(storm_mutex_);
        for (auto& t : storm_) t.join();
        storm_.clear();
    }

    std::uint64_t storm_calls() const override { return storm_calls_.load(); }

    void settle() override {
        std::vector<std::thread> replies;
        {
            std::lock_guard guard(mutex_);
            // The threads are taken out under the lock but joined outside it, because a reply's
            // callback may call the SDK and need mutex_. A reply started after the swap is left
            // for the next settle.
            replies.swap(replies_);
        }
        for (auto& t : replies) t.join();
    }

private:
    static AoqAudioFrameData describe(PlaybackFrame& frame) {
        AoqAudioFrameData data{};
        data.data_ptr = frame.bytes.data();
        data.data_size = static_cast<int32_t>(frame.bytes.size());
        data.bytes_per_sample = frame.bytes_per_sample;
        data.num_of_channels = frame.channels;
        // One sample across all channels: 960 bytes at 2 bytes and 1 channel give 480 samples. A
        // product of zero gives 0 samples instead of a division by zero.
        const int32_t per_frame = frame.bytes_per_sample * frame.channels;
        data.num_of_samples = per_frame > 0 ? data.data_size / per_frame : 0;
        data.samples_per_sec = 24000;
        data.auto_gen_mute = frame.auto_gen_mute;
        return data;
    }

    DelegateRef take_ref(bool observer) {
        std::lock_guard guard(mutex_);
        const DelegateRef& held = observer ? observer_ : delegate_;
        return held ? DelegateRef(*held.operator->()) : DelegateRef();
    }

    // Runs `fn` on a new thread and waits for it, so the delegate sees a thread other than the
    // caller's. Its own reference keeps the delegate alive even if destroy runs meanwhile. Does
    // nothing when no delegate is set, and must not be called with mutex_ held, since take_ref
    // locks it.
    template <class Fn>
    void on_sdk_thread(bool observer, Fn&& fn) {
        DelegateRef ref = take_ref(observer);
        if (!ref) return;
        std::thread([&] { fn(ref.operator->()); }).join();
    }

    void storm_loop() {
        std::vector<std::uint8_t> pcm(960, 1);
        const std::uint8_t message[] = {'{', '}'};
        while (storming_.load()) {
            // Taken afresh each round, so the storm can run across connects and teardowns, and
            // each delegate is held for the whole round that uses it.
            DelegateRef d = take_ref(false);
            DelegateRef o = take_ref(true);
            // Before an observer is set, or after destroy, there is nobody to call; the loop
            // yields and checks the flag again.
            if (!d || !o) {
                std::this_thread::yield();
                continue;
            }
            // The numbers must fit the buffer: 480 samples of 2 bytes in one channel are its 960
            // bytes.
            AoqAudioFrameData frame{pcm.data(), static_cast<int32_t>(pcm.size()), 480, 2, 1, 24000, 0, false};
            o->on_playback_audio_frame(o->self, &frame);
            const AoqDataMsg msg{message, sizeof message};
            d->on_data_msg(d->self, &msg);
            d->on_connection_status_change(d->self, 3);
            d->on_warning(d->self, 7, "storm");
            d->on_stats(d->self, nullptr);
            // Counts the five callbacks made above, so it must follow any change to them.
            storm_calls_.fetch_add(5);
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, int32_t, std::less<>> results_;  // guarded by mutex_
    std::vector<Call> calls_;                               // guarded by mutex_
    std::chrono::milliseconds stall_{0};                    // guarded by mutex_
    std::optional<std::vector<std::uint8_t>> reply_;        // guarded by mutex_
    std::vector<std::thread> replies_;                      // guarded by mutex_
    CallAnswer answer_;                                     // guarded by mutex_
    int created_ = 0;                                       // guarded by mutex_
    int live_ = 0;                                          // guarded by mutex_
    AoqEngine engine_;                                      // guarded by mutex_
    DelegateRef delegate_;                                  // guarded by mutex_
    DelegateRef observer_;                                  // guarded by mutex_

    // Separate from mutex_ because stop_storm holds it while joining threads that still need
    // mutex_ to finish their round.
    std::mutex storm_mutex_;
    std::vector<std::thread> storm_;  // guarded by storm_mutex_
    std::atomic<bool> storming_{false};
    std::atomic<std::uint64_t> storm_calls_{0};
};

World& world() {
    static World* w = new World();  // never destroyed: SDK threads may outlive main
    return *w;
}

Call simple(const char* method, std::vector<std::int64_t> ints = {}) {
    return Call{method, std::chrono::steady_clock::now(), std::move(ints), {}, {}};
}

AoqEngine* create_engine(const AoqCreateConfig* c, const AoqEngineDelegate* d) { return world().create_engine(c, d); }
void destroy() { world().destroy(); }

int32_t set_audio_encoder_config(AoqEngine*, const AoqAudioCodecConfig* c) {
    return world().record(simple("setAudioEncoderConfig", {c->track_type, c->codec_type, c->sample_rate, c->channel, c->bitrate}));
}
int32_t start_audio_player(AoqEngine*, const AoqAudioPlaybackConfig* c) {
    return world().record(simple("startAudioPlayer", {c->is_external, c->channel}));
}
int32_t set_audio_frame_observer(AoqEngine*, const AoqEngineDelegate* o) { return world().set_observer(o); }
int32_t enable_audio_frame_observer(AoqEngine*, bool enable, int32_t source, const AoqAudioObserverConfig* c) {
    return world().record(simple("enableAudioFrameObserver", {enable, source, c->sample_rate, c->channels, c->mode}));
}
int32_t enable_send_media_stream(AoqEngine*, int32_t track, bool enable) {
    return world().record(simple("enableSendMediaStream", {track, enable}));
}

// ints: relay count, then port, tcp port, route index per relay, then the publish
// track count and (type, mode) pairs, then the same for the subscribe tracks.
// texts: token, sid, certificate fingerprint, workspace-id hash, then each relay endpoint.
int32_t connect(AoqEngine*, const AoqConnectConfig* c) {
    Call call = simple("connect");
    // Everything is copied out of the config, since the bridge builds its relay and track lists in
    // locals that end with its connect call. One relay with port 4000, TCP port 4001 and route
    // index 2 makes the integers begin 1, 4000, 4001, 2.
    call.texts = {c->token, c->sid, c->cert_fingerprint, c->workspace_id_hash};
    call.ints.push_back(c->relay_endpoint_count);
    for (uint32_t i = 0; i < c->relay_endpoint_count; ++i) {
        const AoqRelayEndpoint& r = c->relay_endpoints[i];
        call.texts.emplace_back(r.endpoint);
        call.ints.insert(call.ints.end(), {r.port, r.tcp_port, r.route_index});
    }
    for (const auto& [tracks, count] : {std::pair{c->publish_tracks, c->publish_track_count},
                                        std::pair{c->subscribe_tracks, c->subscribe_track_count}}) {
        call.ints.push_back(count);
        for (uint32_t i = 0; i < count; ++i) call.ints.insert(call.ints.end(), {tracks[i]->track_type, tracks[i]->track_mode});
    }
    return world().record(std::move(call));
}
int32_t start_audio_capture(AoqEngine*, const AoqAudioCaptureConfig* c) {
    return world().record(simple("startAudioCapture", {c->is_external, c->channel}));
}
int32_t mute_audio_capture(AoqEngine*, bool mute) { return world().record(simple("muteAudioCapture", {mute})); }
int32_t add_audio_external_stream(AoqEngine*, const char* id, const AoqAudioExternalStreamConfig* c) {
    Call call = simple("addAudioExternalStream", {c->track_type, c->codec_type, c->channels, c->sample_rate,
                                                  c->publish_volume, c->playout_volume, c->enable_3a});
    call.texts = {id};
    return world().record(std::move(call));
}
int32_t push_audio_external_stream_data(AoqEngine*, const char* id, const AoqAudioFrameData* f) { return world().push(id, f); }
int32_t send_data_msg(AoqEngine*, const AoqDataMsg* msg) { return world().send_data(msg); }
int32_t stop_audio_capture(AoqEngine*) { return world().record(simple("stopAudioCapture")); }
int32_t stop_audio_player(AoqEngine*) { return world().record(simple("stopAudioPlayer")); }
int32_t disconnect(AoqEngine*) { return world().record(simple("disconnect")); }

}  // namespace
}  // namespace aoq_standin

// Filled by position, so the order must match the members of AoqClientEngineClass. The last three
// functions share one signature, so swapping them would still compile.
AOQ_EXPORT const AoqClientEngineClass aoq_class_AoqClientEngine = {
    &aoq_standin::create_engine,
    &aoq_standin::destroy,
    &aoq_standin::set_audio_encoder_config,
    &aoq_standin::start_audio_player,
    &aoq_standin::set_audio_frame_observer,
    &aoq_standin::enable_audio_frame_observer,
    &aoq_standin::enable_send_media_stream,
    &aoq_standin::connect,
    &aoq_standin::start_audio_capture,
    &aoq_standin::mute_audio_capture,
    &aoq_standin::add_audio_external_stream,
    &aoq_standin::push_audio_external_stream_data,
    &aoq_standin::send_data_msg,
    &aoq_standin::stop_audio_capture,
    &aoq_standin::stop_audio_player,
    &aoq_standin::disconnect,
};

// The loader only checks that this symbol exists; it does not read the size.
AOQ_EXPORT const AoqRecordClass aoq_class_AoqConnectConfig = {sizeof(AoqConnectConfig)};
#ifndef AOQ_STANDIN_WITHOUT_FRAME_CLASS
// With the macro defined this symbol is absent, and load_sdk then fails with -2, naming the class
// as missing.
AOQ_EXPORT const AoqRecordClass aoq_class_AoqAudioFrameData = {sizeof(AoqAudioFrameData)};
#endif

// Returns the same World that the class table drives, so scripted results and recorded calls
// concern the very engine the bridge uses.
AOQ_EXPORT aoq_standin::Control* aoq_standin_control() { return &aoq_standin::world(); }
