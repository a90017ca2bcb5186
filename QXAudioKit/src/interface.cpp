// The interface's general, list, snapshot, permission and preference functions.

#include <chrono>
#include <cstdlib>
#include <new>

#include "qxak/error.hpp"
#include "qxak/kit_objects.hpp"
#include "qxak/meeting_apps.hpp"
#include "qxak/permissions.hpp"
#include "qxak/platform.hpp"
#include "qxak/properties.hpp"
#include "qxak/qxak.h"

using qxak::QXAKError;

// The records' sizes are part of the interface.
static_assert(sizeof(qxak_meeting_app) == 32);
// A change to a record that alters its size stops the build here, before callers compiled against
// the old layout can misread it.
static_assert(sizeof(qxak_audio_process) == 24);
static_assert(sizeof(qxak_output_device) == 24);
static_assert(sizeof(qxak_voice_io_config) == 8);
static_assert(sizeof(qxak_accessibility) == 8);
static_assert(sizeof(qxak_devices) == 24);

namespace {

// Five minutes, since the request may wait for a person to answer a prompt.
constexpr auto kSystemAudioRequestTimeout = std::chrono::seconds(300);

std::uint8_t flag(bool value) { return value ? 1 : 0; }

// Keeps "not known" apart from "no": an empty optional becomes QXAK_TRISTATE_UNKNOWN, not 0.
std::uint8_t tristate(const std::optional<bool>& value) {
    return value ? flag(*value) : static_cast<std::uint8_t>(QXAK_TRISTATE_UNKNOWN);
}

// The caller's text when it is present and valid UTF-8.
std::optional<std::string> caller_text(const char* text) {
    // NULL and malformed text both become an empty optional, so callers of this helper cannot tell
    // them apart. An empty string does come through as a value.
    return qxak::valid_utf8(text) ? std::optional<std::string>(text) : std::nullopt;
}

// Hands `items` to the caller as one C array of records (reserved bytes zero), or a NULL
// list for none. When memory runs out half-way, what was built is freed again.
template <class Record, class Item, class Fill, class Free>
void export_list(const std::vector<Item>& items, Record** out_list, std::uint32_t* out_count, Fill fill,
                 Free free_list) {
    // The outputs keep the NULL and 0 that require_outputs gave them, so an empty list is a
    // success with nothing to free.
    if (items.empty()) {
        return;
    }
    // The zeroed memory matters beyond the reserved bytes: string pointers not yet filled are
    // NULL, which the cleanup below relies on.
    auto* list = static_cast<Record*>(std::calloc(items.size(), sizeof(Record)));
    if (list == nullptr) {
        throw std::bad_alloc();
    }
    const auto count = static_cast<std::uint32_t>(items.size());
    try {
        for (std::uint32_t i = 0; i < count; ++i) {
            fill(list[i], items[i]);
        }
    } catch (...) {
        // The full count can be passed although only some records are filled, because free accepts
        // the NULL pointers in the rest. The outputs are written only after the loop, so the
        // caller never sees the freed list.
        free_list(list, count);
        throw;
    }
    *out_list = list;
    *out_count = count;
}

// Runs before anything else in the list functions, so that a failure further on still leaves the
// caller with NULL and 0 and not with stale values.
template <class Record>
void require_outputs(Record** out_list, std::uint32_t* out_count) {
    if (out_list == nullptr || out_count == nullptr) {
        throw QXAKError(QXAK_E_ARGUMENT, "null output pointer");
    }
    *out_list = nullptr;
    *out_count = 0;
}

}  // namespace

extern "C" {

int32_t qxak_abi_version(void) { return QXAK_ABI_VERSION; }

// Lets a caller compare its own idea of each record's size with the library's before exchanging
// any. An unknown kind gives 0, which is no record's size.
uint32_t qxak_abi_struct_size(int32_t kind) {
    switch (kind) {
        case QXAK_STRUCT_MEETING_APP: return sizeof(qxak_meeting_app);
        case QXAK_STRUCT_AUDIO_PROCESS: return sizeof(qxak_audio_process);
        case QXAK_STRUCT_OUTPUT_DEVICE: return sizeof(qxak_output_device);
        case QXAK_STRUCT_VOICE_IO_CONFIG: return sizeof(qxak_voice_io_config);
        case QXAK_STRUCT_ACCESSIBILITY: return sizeof(qxak_accessibility);
        case QXAK_STRUCT_DEVICES: return sizeof(qxak_devices);
        default: return 0;
    }
}

int32_t qxak_process_tap_supported(void) {
    const simplat::World* world = qxak::platform_if_bound();
    // Needs a bound platform to ask for the system version; before that the answer is 0, as it is
    // for systems older than 14.4.
    return world != nullptr && world->os_at_least({14, 4, 0}) ? 1 : 0;
}

// Returns a fresh copy of the calling thread's text, to be released with qxak_string_free. NULL
// means either that there is no text or that the copy could not be made. Reading does not clear
// the text.
char* qxak_last_error_message(void) {
    const std::optional<std::string> text = qxak::last_error();
    if (!text) {
        return nullptr;
    }
    try {
        return qxak::c_string(*text);
    } catch (...) {
        return nullptr;
    }
}

void qxak_string_free(char* text) { std::free(text); }

int32_t qxak_meeting_apps_list(qxak_meeting_app** out_list, uint32_t* out_count) {
    return qxak::run_wrapped([&] {
        // Checked inside the wrapped function, so that a null pointer is reported like other
        // failures instead of an exception reaching C code.
        require_outputs(out_list, out_count);
        export_list(
            qxak::DetectedMeetingApp::detect(), out_list, out_count,
            [](qxak_meeting_app& record, const qxak::DetectedMeetingApp& app) {
                // Each string goes into the record as soon as it is made. If copying the name
                // fails, the bundle id is already where qxak_meeting_apps_free will find it.
                record.bundle_id = qxak::c_string(app.definition.bundle_id);
                record.name = qxak::c_string(app.name);
                record.pid = app.pid;
                record.process_count = static_cast<std::uint32_t>(app.processes.size());
                record.in_call = flag(app.in_call());
                record.producing_audio = flag(app.producing_audio());
                record.is_browser = flag(app.definition.is_browser);
            },
            qxak_meeting_apps_free);
    });
}

// count must be the one returned with the list, as it alone says how many records own strings. The
// strings go first, since they can be reached only through the list.
void qxak_meeting_apps_free(qxak_meeting_app* list, uint32_t count) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::free(list[i].bundle_id);
        std::free(list[i].name);
    }
    std::free(list);
}

int32_t qxak_audio_processes_list(qxak_audio_process** out_list, uint32_t* out_count) {
    return qxak::run_wrapped([&] {
        require_outputs(out_list, out_count);
        export_list(
            qxak::AudioProcessInfo::all(), out_list, out_count,
            [](qxak_audio_process& record, const qxak::AudioProcessInfo& process) {
                record.pid = process.pid;
                record.responsible_pid = process.responsible_pid;
                // The only memory a process record owns; the other fields are plain values.
                record.bundle_id = qxak::c_string(process.bundle_id);
                record.running_input = flag(process.running_input);
                record.running_output = flag(process.running_output);
            },
            qxak_audio_processes_free);
    });
}

// Also serves as the cleanup for a half-built list, where later records still hold NULL.
void qxak_audio_processes_free(qxak_audio_process* list, uint32_t count) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::free(list[i].bundle_id);
    }
    std::free(list);
}

int32_t qxak_output_devices_list(qxak_output_device** out_list, uint32_t* out_count) {
    return qxak::run_wrapped([&] {
        require_outputs(out_list, out_count);
        export_list(
            qxak::output_devices(), out_list, out_count,
            [](qxak_output_device& record, const qxak::OutputDeviceInfo& device) {
                record.uid = qxak::c_string(device.uid);
                record.name = qxak::c_string(device.name);
                // The headphone property is a guess that may have no answer, so it is passed on in
                // three states; being the default device is a plain yes or no.
                record.is_headphones = tristate(device.is_headphones);
                record.is_system_default = flag(device.is_system_default);
            },
            qxak_output_devices_free);
    });
}

// Takes the list and the count as they were returned; a NULL list, as given for no devices, is
// ignored.
void qxak_output_devices_free(qxak_output_device* list, uint32_t count) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::free(list[i].uid);
        std::free(list[i].name);
    }
    std::free(list);
}

int32_t qxak_devices_get(const char* virtual_mic_uid, qxak_devices* out) {
    return qxak::run_wrapped([&] {
        if (out == nullptr) {
            throw QXAKError(QXAK_E_ARGUMENT, "null output pointer");
        }
        // A missing or malformed UID does not fail the call; the snapshot is then taken without
        // looking for a virtual microphone.
        const qxak::DeviceSnapshot snapshot = qxak::device_snapshot(caller_text(virtual_mic_uid));
        // Built in a local record and copied out at the end, so a failure leaves the caller's
        // struct as it was. The zeroed start lets the cleanup run after either string copy has
        // failed.
        qxak_devices record{};
        try {
            // A name that could not be read stays NULL in the record, which is not an error.
            if (snapshot.default_input_name) {
                record.default_input_name = qxak::c_string(*snapshot.default_input_name);
            }
            if (snapshot.default_output_name) {
                record.default_output_name = qxak::c_string(*snapshot.default_output_name);
            }
        } catch (...) {
            qxak_devices_free(&record);
            throw;
        }
        record.output_is_headphones = tristate(snapshot.output_is_headphones);
        record.virtual_mic_installed = flag(snapshot.virtual_mic_installed);
        record.virtual_mic_in_use = flag(snapshot.virtual_mic_in_use);
        *out = record;
    });
}

// Releases the two names but not the struct, which belongs to the caller. The pointers are set to
// NULL, so calling it twice on the same struct does no harm.
void qxak_devices_free(qxak_devices* devices) {
    if (devices == nullptr) {
        return;
    }
    std::free(devices->default_input_name);
    std::free(devices->default_output_name);
    devices->default_input_name = nullptr;
    devices->default_output_name = nullptr;
}

// Answers only yes or no: bad text, an unbound platform and a failed lookup all come back as 0, so
// 0 does not prove that the device is absent.
int32_t qxak_device_exists(const char* uid) {
    const std::optional<std::string> text = caller_text(uid);
    if (!text || text->empty() || qxak::platform_if_bound() == nullptr) {
        return 0;
    }
    try {
        return qxak::device_for_uid(*text) != simplat::kNoObject ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t qxak_output_set_preferred(const char* uid) {
    try {
        // NULL or malformed text is passed on as an empty optional, that is, as no preferred
        // device.
        qxak::set_preferred_output(caller_text(uid));
    } catch (...) {
        // Setting the preference cannot fail from the caller's point of view.
    }
    return QXAK_OK;
}

int32_t qxak_microphone_permission(void) {
    try {
        // No exception may cross into C code, so a failure is reported as unknown, not as denied.
        // The other permission functions do the same.
        return qxak::microphone_permission();
    } catch (...) {
        return QXAK_PERMISSION_UNKNOWN;
    }
}

int32_t qxak_microphone_request(void) {
    try {
        return qxak::request_microphone_access();
    } catch (...) {
        return QXAK_PERMISSION_UNKNOWN;
    }
}

int32_t qxak_system_audio_permission(void) {
    try {
        return qxak::system_audio_permission();
    } catch (...) {
        return QXAK_PERMISSION_UNKNOWN;
    }
}

int32_t qxak_system_audio_request(void) {
    try {
        // Gives up waiting after the limit above, so a caller should expect this to block and keep
        // it off a thread that has to stay responsive.
        return qxak::request_system_audio_access(kSystemAudioRequestTimeout);
    } catch (...) {
        return QXAK_PERMISSION_UNKNOWN;
    }
}

int32_t qxak_accessibility_prefs(qxak_accessibility* out) {
    return qxak::run_wrapped([&] {
        // The pointer is checked before the preferences are read, and the struct is assigned only
        // when reading them succeeded.
        if (out == nullptr) {
            throw QXAKError(QXAK_E_ARGUMENT, "null output pointer");
        }
        *out = qxak::accessibility_prefs();
    });
}

}  // extern "C"
