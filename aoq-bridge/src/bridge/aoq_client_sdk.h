/* The face of the real-time audio SDK as the bridge calls it, in C.
 *
 * The SDK library exports its classes as data symbols named "aoq_class_" followed by the
 * class name; the bridge looks them up by name after loading the library. The engine
 * class is a table of its class and instance methods; the configuration classes are
 * plain records that the caller zero-fills (a fresh default instance) and then sets.
 * Methods that return int32_t return 0 for success.
 *
 * The delegate is the caller's object: the SDK calls it from its own threads, holds a
 * reference (retain/release) for as long as it may still call it, and may be inside a
 * call when the class method `destroy` returns.
 */
#ifndef QX_AOQ_CLIENT_SDK_H
#define QX_AOQ_CLIENT_SDK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AOQ_CLASS_SYMBOL_PREFIX "aoq_class_"

typedef struct AoqEngine AoqEngine;

typedef struct AoqCreateConfig {
    const char* work_dir;
    const char* extras;
    bool enable_dump_audio;
} AoqCreateConfig;

typedef struct AoqAudioCodecConfig {
    int32_t track_type;
    int32_t codec_type;
    int32_t sample_rate;
    int32_t channel;
    int32_t bitrate;
} AoqAudioCodecConfig;

typedef struct AoqAudioPlaybackConfig {
    bool is_external;
    int32_t channel;
} AoqAudioPlaybackConfig;

typedef struct AoqAudioObserverConfig {
    int32_t sample_rate;
    int32_t channels;
    int32_t mode;
} AoqAudioObserverConfig;

typedef struct AoqRelayEndpoint {
    const char* endpoint;
    int64_t port;
    int64_t tcp_port;
    int64_t route_index;
} AoqRelayEndpoint;

typedef struct AoqTrackParam {
    int32_t track_type;
    int32_t track_mode;
} AoqTrackParam;

typedef struct AoqConnectConfig {
    const char* token;
    const char* sid;
    const char* cert_fingerprint;
    const char* workspace_id_hash;
    const AoqRelayEndpoint* relay_endpoints;
    uint32_t relay_endpoint_count;
    const AoqTrackParam* const* publish_tracks;
    uint32_t publish_track_count;
    const AoqTrackParam* const* subscribe_tracks;
    uint32_t subscribe_track_count;
} AoqConnectConfig;

typedef struct AoqAudioCaptureConfig {
    bool is_external;
    int32_t channel;
} AoqAudioCaptureConfig;

typedef struct AoqAudioExternalStreamConfig {
    int32_t track_type;
    int32_t codec_type;
    int32_t channels;
    int32_t sample_rate;
    int32_t publish_volume;
    int32_t playout_volume;
    bool enable_3a;
} AoqAudioExternalStreamConfig;

/* One audio frame: pushed upstream by the caller, or delivered to the frame observer
 * (whose buffer the observer may write). */
typedef struct AoqAudioFrameData {
    void* data_ptr;
    int32_t data_size;         /* bytes */
    int32_t num_of_samples;    /* per channel */
    int32_t bytes_per_sample;
    int32_t num_of_channels;
    int32_t samples_per_sec;
    uint32_t push_sequence;
    bool auto_gen_mute;        /* the SDK made this frame up as silence */
} AoqAudioFrameData;

/* One data-channel message; the bytes are valid only during the call. */
typedef struct AoqDataMsg {
    const uint8_t* data;
    uint32_t size;
} AoqDataMsg;

/* The delegate and frame observer, implemented by the caller. Texts are NUL-terminated
 * and may be null. */
typedef struct AoqEngineDelegate {
    void* self;
    void (*retain)(void* self);
    void (*release)(void* self);
    void (*on_error)(void* self, int64_t code, const char* message);
    void (*on_warning)(void* self, int64_t code, const char* message);
    void (*on_connection_status_change)(void* self, int64_t status);
    void (*on_stats)(void* self, const void* stats);
    void (*on_audio_device_state_changed)(void* self, const void* state);
    void (*on_audio_device_route_changed)(void* self, int64_t route);
    void (*on_audio_file_state)(void* self, const void* state);
    void (*on_local_audio_volume_indication)(void* self, const void* volumes);
    void (*on_video_device_state_changed)(void* self, const void* state);
    void (*on_data_msg)(void* self, const AoqDataMsg* msg);
    void (*on_playback_audio_frame)(void* self, AoqAudioFrameData* frame);
} AoqEngineDelegate;

/* The engine class: one engine per process. */
typedef struct AoqClientEngineClass {
    AoqEngine* (*create_engine)(const AoqCreateConfig* config, const AoqEngineDelegate* delegate);
    void (*destroy)(void);
    int32_t (*set_audio_encoder_config)(AoqEngine* engine, const AoqAudioCodecConfig* config);
    int32_t (*start_audio_player)(AoqEngine* engine, const AoqAudioPlaybackConfig* config);
    int32_t (*set_audio_frame_observer)(AoqEngine* engine, const AoqEngineDelegate* observer);
    int32_t (*enable_audio_frame_observer)(AoqEngine* engine, bool enable, int32_t audio_source,
                                           const AoqAudioObserverConfig* config);
    int32_t (*enable_send_media_stream)(AoqEngine* engine, int32_t track_type, bool enable);
    int32_t (*connect)(AoqEngine* engine, const AoqConnectConfig* config);
    int32_t (*start_audio_capture)(AoqEngine* engine, const AoqAudioCaptureConfig* config);
    int32_t (*mute_audio_capture)(AoqEngine* engine, bool mute);
    int32_t (*add_audio_external_stream)(AoqEngine* engine, const char* stream_id,
                                         const AoqAudioExternalStreamConfig* config);
    int32_t (*push_audio_external_stream_data)(AoqEngine* engine, const char* stream_id,
                                               const AoqAudioFrameData* frame);
    int32_t (*send_data_msg)(AoqEngine* engine, const AoqDataMsg* msg);
    int32_t (*stop_audio_capture)(AoqEngine* engine);
    int32_t (*stop_audio_player)(AoqEngine* engine);
    int32_t (*disconnect)(AoqEngine* engine);
} AoqClientEngineClass;

/* A record class: its instance size, for the caller to check what it was built with. */
typedef struct AoqRecordClass {
    uint32_t instance_size;
} AoqRecordClass;

/* SDK code: the external audio buffer is full (the frame is dropped). */
#define AOQ_ERR_EXTERNAL_BUFFER_FULL 110

#ifdef __cplusplus
}
#endif

#endif /* QX_AOQ_CLIENT_SDK_H */
