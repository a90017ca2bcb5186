#ifndef QXAK_QXAK_H
#define QXAK_QXAK_H

/*
 * The audio kit's C interface, version 1.
 *
 * Every function that can fail returns a signed 32-bit status: 0 on success, a negative
 * QXAK_E_* code on failure. The failure's text is kept per calling thread; read it on the
 * same thread, right after the failing call, with qxak_last_error_message and give the copy
 * back with qxak_string_free.
 *
 *     qxak_meeting_app* apps = NULL;
 *     uint32_t count = 0;
 *     if (qxak_meeting_apps_list(&apps, &count) != QXAK_OK) {
 *         char* why = qxak_last_error_message();
 *         ...
 *         qxak_string_free(why);
 *     }
 *     qxak_meeting_apps_free(apps, count);
 *
 * Lists and strings come from the C allocator and belong to the caller until handed back
 * to their free function. Handles (qxak_tap, qxak_voice_io, qxak_device_io) are made by a
 * create function, may be queried and stopped any number of times, and are destroyed
 * exactly once. NULL handles are accepted everywhere: queries answer 0, stop answers
 * QXAK_E_ARGUMENT, destroy does nothing. A function must not be called from a capture or
 * render callback: those run on real-time audio threads and must return promptly.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXAK_ABI_VERSION 1

/* Status codes. */
#define QXAK_OK 0
#define QXAK_E_ARGUMENT (-1)
#define QXAK_E_UNSUPPORTED_OS (-2)
#define QXAK_E_NO_PROCESS (-3)
#define QXAK_E_PERMISSION (-4)
#define QXAK_E_DEVICE (-5)
#define QXAK_E_FEED_DEVICE (-6)
#define QXAK_E_OS_CALL (-7)
#define QXAK_E_FORMAT (-8)
#define QXAK_E_VOICE_PROCESSING (-9)
#define QXAK_E_OTHER (-10)

/* Permission states answered by the four permission functions. */
#define QXAK_PERMISSION_GRANTED 0
#define QXAK_PERMISSION_DENIED 1
#define QXAK_PERMISSION_NOT_DETERMINED 2
#define QXAK_PERMISSION_UNKNOWN 3

/* Record kinds of qxak_abi_struct_size. */
#define QXAK_STRUCT_MEETING_APP 0
#define QXAK_STRUCT_AUDIO_PROCESS 1
#define QXAK_STRUCT_OUTPUT_DEVICE 2
#define QXAK_STRUCT_VOICE_IO_CONFIG 3
#define QXAK_STRUCT_ACCESSIBILITY 4
#define QXAK_STRUCT_DEVICES 5

/* Tri-state bytes: 0 no, 1 yes, 255 unknown. */
#define QXAK_TRISTATE_UNKNOWN 255

typedef struct qxak_tap qxak_tap;
typedef struct qxak_voice_io qxak_voice_io;
typedef struct qxak_device_io qxak_device_io;

/* Mono 48000 Hz samples with the host time of the first frame in nanoseconds. Runs on a
 * real-time audio thread of the kit. */
typedef void (*qxak_capture_fn)(void* context, const float* samples, uint32_t frames, uint64_t host_time_ns);
/* Fills up to `frames` mono 48000 Hz samples and returns how many it wrote; the kit pads
 * the rest with silence. Runs on a real-time audio thread of the kit. */
typedef uint32_t (*qxak_render_fn)(void* context, float* samples, uint32_t frames);

typedef struct qxak_meeting_app {
    char* bundle_id;
    char* name;
    int32_t pid; /* 0 or less: none known */
    uint32_t process_count;
    uint8_t in_call;
    uint8_t producing_audio;
    uint8_t is_browser;
    uint8_t reserved[5];
} qxak_meeting_app;

typedef struct qxak_audio_process {
    int32_t pid;
    int32_t responsible_pid;
    char* bundle_id;
    uint8_t running_input;
    uint8_t running_output;
    uint8_t reserved[6];
} qxak_audio_process;

typedef struct qxak_output_device {
    char* uid;
    char* name;
    uint8_t is_headphones; /* tri-state */
    uint8_t is_system_default;
    uint8_t reserved[6];
} qxak_output_device;

typedef struct qxak_voice_io_config {
    uint8_t voice_processing;
    uint8_t capture_mic;
    uint8_t playback;
    uint8_t reserved[5];
} qxak_voice_io_config;

typedef struct qxak_accessibility {
    uint8_t reduce_transparency;
    uint8_t increase_contrast;
    uint8_t reduce_motion;
    uint8_t reserved[5];
} qxak_accessibility;

typedef struct qxak_devices {
    char* default_input_name;  /* NULL when there is none */
    char* default_output_name; /* NULL when there is none */
    uint8_t output_is_headphones; /* tri-state */
    uint8_t virtual_mic_installed;
    uint8_t virtual_mic_in_use;
    uint8_t reserved[5];
} qxak_devices;

/* General. */
int32_t qxak_abi_version(void);
uint32_t qxak_abi_struct_size(int32_t kind);
int32_t qxak_process_tap_supported(void);
char* qxak_last_error_message(void);
void qxak_string_free(char* text);

/* Lists and snapshots. */
int32_t qxak_meeting_apps_list(qxak_meeting_app** out_list, uint32_t* out_count);
void qxak_meeting_apps_free(qxak_meeting_app* list, uint32_t count);
int32_t qxak_audio_processes_list(qxak_audio_process** out_list, uint32_t* out_count);
void qxak_audio_processes_free(qxak_audio_process* list, uint32_t count);
int32_t qxak_output_devices_list(qxak_output_device** out_list, uint32_t* out_count);
void qxak_output_devices_free(qxak_output_device* list, uint32_t count);
int32_t qxak_devices_get(const char* virtual_mic_uid, qxak_devices* out);
void qxak_devices_free(qxak_devices* devices);
int32_t qxak_device_exists(const char* uid);
int32_t qxak_output_set_preferred(const char* uid);

/* Process-tap capture. */
int32_t qxak_tap_create_for_bundle(const char* bundle_id, qxak_capture_fn callback, void* context, qxak_tap** out);
int32_t qxak_tap_create_for_pid(int32_t pid, qxak_capture_fn callback, void* context, qxak_tap** out);
uint32_t qxak_tap_process_count(qxak_tap* tap);
int32_t qxak_tap_is_running(qxak_tap* tap);
int32_t qxak_tap_stop(qxak_tap* tap);
void qxak_tap_destroy(qxak_tap* tap);

/* Voice-processing I/O. */
int32_t qxak_voice_io_create(const qxak_voice_io_config* config, qxak_capture_fn capture, void* capture_context,
                             qxak_render_fn render, void* render_context, qxak_voice_io** out);
int32_t qxak_voice_io_is_running(qxak_voice_io* io);
uint32_t qxak_voice_io_rebuild_count(qxak_voice_io* io);
int32_t qxak_voice_io_stop(qxak_voice_io* io);
void qxak_voice_io_destroy(qxak_voice_io* io);

/* Device I/O. */
int32_t qxak_virtual_mic_feed_create(const char* uid, qxak_render_fn render, void* context, qxak_device_io** out);
int32_t qxak_output_device_create(const char* uid, qxak_render_fn render, void* context, qxak_device_io** out);
int32_t qxak_input_device_create(const char* uid, qxak_capture_fn capture, void* context, qxak_device_io** out);
int32_t qxak_device_io_is_running(qxak_device_io* io);
double qxak_device_io_device_sample_rate(qxak_device_io* io);
uint32_t qxak_device_io_buffer_frames(qxak_device_io* io);
int32_t qxak_device_io_stop(qxak_device_io* io);
void qxak_device_io_destroy(qxak_device_io* io);

/* Permissions and preferences. */
int32_t qxak_microphone_permission(void);
int32_t qxak_microphone_request(void);
int32_t qxak_system_audio_permission(void);
int32_t qxak_system_audio_request(void);
int32_t qxak_accessibility_prefs(qxak_accessibility* out);

#ifdef __cplusplus
}
#endif

#endif /* QXAK_QXAK_H */
