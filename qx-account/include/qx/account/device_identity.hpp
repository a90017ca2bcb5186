#pragma once

// What the application tells the product's server about this computer.
//
// The device identity tells the computers of an account apart. It is derived from the
// system's machine id (/etc/machine-id, else /var/lib/dbus/machine-id), stable across
// runs and reinstalls, and does not reveal the id itself: only the SHA-256 of
// "orvandelle.device.v1:{id}" leaves the computer, as 64 lower-case hex digits. Without
// a machine id it is the empty text (with the warning "hardware id unavailable").
//
// The model name and the system version go with a browser sign-in: the DMI product
// name (else "Linux") and the os-release name (else "Linux").
//
// The files are parameters so that tests can hand in their own.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qx::account {

struct DeviceFiles {
    // Tried in order; the first one that holds an id wins.
    std::vector<std::filesystem::path> machine_id = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    std::filesystem::path product_name = "/sys/class/dmi/id/product_name";
    // Tried in order; the first one that can be read wins.
    std::vector<std::filesystem::path> os_release = {"/etc/os-release", "/usr/lib/os-release"};
};

// The device identity; the empty text when no machine id can be read. Reads the files
// again on each call.
[[nodiscard]] std::string hardware_id(const DeviceFiles& files = {});

// The identity of a machine id as read: SHA-256 of "orvandelle.device.v1:{id}" in
// lower-case hex (no trimming, no case change).
[[nodiscard]] std::string device_identity_of(std::string_view machine_id);

// The computer's model ("ThinkPad X1 Carbon Gen 9"), trimmed; "Linux" when unknown.
[[nodiscard]] std::string device_model_name(const DeviceFiles& files = {});

// The system's name and version from os-release: PRETTY_NAME, else NAME and VERSION_ID
// ("Debian GNU/Linux 12"), else "Linux".
[[nodiscard]] std::string os_version_text(const DeviceFiles& files = {});

}  // namespace qx::account
