/* The C-callable bridge to the vendor's real-time audio SDK.
 *
 * The SDK is loaded at run time from the application's frameworks folder (the folder
 * "Frameworks" beside the executable) with `qxaq_load`; everything else sees only the
 * functions below, three plain records, one opaque session handle and 32-bit status
 * codes:
 *
 *     0   success
 *    -1   invalid argument (null pointer, zero relay count or data length, missing
 *         connect parameter, null folder)
 *    -2   the SDK could not be loaded, or is not loaded yet
 *    -3   a session is already open (the SDK allows one engine per process)
 *    -4   an SDK call returned a nonzero code, or the SDK returned no engine
 *    -5   audio arrived faster than real time; the oldest queued audio was dropped
 *   -10   out of memory, or the pacer thread could not be created
 *
 * A failing call (and only a failing call) replaces the calling thread's last error
 * text, fetched right after with `qxaq_last_error_message` on the same thread.
 *
 *     qxaq_load("/opt/orvandelle/bin/Frameworks");
 *     QXAqSession* s = NULL;
 *     if (qxaq_session_connect(&params, &callbacks, &s) == 0) {
 *         qxaq_session_start_audio(s);          // 20 ms frames leave on "qxaq.pacer"
 *         qxaq_session_push_pcm(s, pcm, n);     // 16 kHz mono, any chunk size
 *         qxaq_session_destroy(s);              // no callback runs once this returns
 *     }
 */
#ifndef QX_AOQ_QXAQ_H
#define QX_AOQ_QXAQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One relay endpoint; `endpoint` null means the empty text. */
typedef struct QXAqRelayEndpoint {
    const char* endpoint;
    int32_t port;
    int32_t tcp_port;
    int32_t route_index;
} QXAqRelayEndpoint;

/* The connect parameters, read only during `qxaq_session_connect`. */
typedef struct QXAqConnectParams {
    const char* token;                 /* required */
    const char* sid;                   /* required */
    const char* cert_fingerprint;      /* null means the empty text */
    const char* workspace_id_hash;     /* null means the empty text */
    const QXAqRelayEndpoint* relays;   /* required */
    uint32_t relay_count;              /* nonzero */
    uint32_t playback_sample_rate;     /* Hz of the playback frames; 0 means 24000 */
    const char* work_dir;              /* required: a folder the SDK may write to */
} QXAqConnectParams;

/* The callbacks, copied into the session at connect. They run on the SDK's threads,
 * possibly at the same time as each other; any of them may be null. Buffers are valid
 * only during the call. `on_event` kinds: 1 connection status (code = the status,
 * message empty), 2 error, 3 warning; the message is never null. */
typedef struct QXAqCallbacks {
    void* ctx;
    void (*on_data)(void* ctx, const uint8_t* bytes, uint32_t length);
    void (*on_audio)(void* ctx, const int16_t* samples, uint32_t count);
    void (*on_event)(void* ctx, int32_t kind, int32_t code, const char* message);
} QXAqCallbacks;

typedef struct QXAqSession QXAqSession;

/* Loads the SDK from `sdk_dir`, which must be the application's own frameworks folder,
 * writable by its owner only. 0 when loaded now or before; -1 null path; -2 otherwise. */
int32_t qxaq_load(const char* sdk_dir);

/* A heap copy of the calling thread's last error text, or null when it has none;
 * free it with `qxaq_string_free`. */
char* qxaq_last_error_message(void);

/* Frees a text from `qxaq_last_error_message`; null is allowed. */
void qxaq_string_free(char* text);

/* Creates the SDK engine, configures it and starts connecting; on 0 stores the session
 * through `out`. Codes 0, -1, -2, -3, -4, -10. */
int32_t qxaq_session_connect(const QXAqConnectParams* params, const QXAqCallbacks* callbacks, QXAqSession** out);

/* Starts the upstream audio path and the pacer. Codes 0, -1, -4, -10. */
int32_t qxaq_session_start_audio(QXAqSession* session);

/* Queues 16 kHz mono samples for the pacer. Codes 0, -1, -5. */
int32_t qxaq_session_push_pcm(QXAqSession* session, const int16_t* samples, uint32_t count);

/* Sends one data message. Codes 0, -1, -4. */
int32_t qxaq_session_send_data(QXAqSession* session, const uint8_t* bytes, uint32_t length);

/* Stops everything and frees the session; waits for callbacks still running. Null is
 * ignored. */
void qxaq_session_destroy(QXAqSession* session);

#ifdef __cplusplus
}
#endif

#endif /* QX_AOQ_QXAQ_H */
