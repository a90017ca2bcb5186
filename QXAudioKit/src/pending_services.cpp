// The kit services whose work has not landed yet: each says so with a -10 failure, after
// the checks that need nothing more than the platform's property readers.

#include "qxak/kit_objects.hpp"
#include "qxak/properties.hpp"

namespace qxak {

namespace {
[[noreturn]] void not_available(const std::string& what) {
    throw QXAKError(QXAK_E_OTHER, what + " is not available yet");
}

void require_device(const DeviceIoOptions& options) {
    if (device_for_uid(options.uid) == simplat::kNoObject) {
        throw options.missing_device;
    }
}
}  // namespace

std::shared_ptr<VoiceIoObject> make_voice_io(const VoiceIoOptions&) { not_available("voice I/O"); }

std::shared_ptr<DeviceIoObject> make_output_device_io(const DeviceIoOptions& options, RenderCallback) {
    require_device(options);
    not_available("device output");
}

std::shared_ptr<DeviceIoObject> make_input_device_io(const DeviceIoOptions& options, CaptureCallback) {
    require_device(options);
    not_available("device input");
}

void register_with_output_route(const std::shared_ptr<VoiceIoObject>&) {}

void set_preferred_output(const std::optional<std::string>&) {}

std::vector<OutputDeviceInfo> output_devices() { not_available("the output-device list"); }

DeviceSnapshot device_snapshot(const std::optional<std::string>&) { not_available("the device snapshot"); }

}  // namespace qxak
