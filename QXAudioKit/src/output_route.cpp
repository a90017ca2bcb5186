// The output route: the preferred playback device and the live voice engines that follow
// it. The lock guards only the route's own fields and is never held while the platform is
// called or an engine is reached; engines are held weakly and reached on their own queues.

#include "qxak/output_route.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "qxak/kit_objects.hpp"
#include "qxak/platform.hpp"
#include "qxak/properties.hpp"
#include "qxak/queue_work.hpp"
#include "simplat/sim_string.hpp"

namespace qxak {

namespace {

using simplat::ObjectId;

simplat::PropertyAddress global(std::uint32_t selector) {
    return {selector, simplat::scope::kGlobal, simplat::kElementMain};
}

// Keeps the preferred UID and the enrolled engines. A changed preference or a changed device list
// leads to apply(), which works out the target once and hands it to each live engine on that
// engine's queue.
class OutputRoute {
public:
    static OutputRoute& shared() {
        static OutputRoute* route = new OutputRoute();  // lives as long as the process
        return *route;
    }

    void set_preferred(std::optional<std::string> uid) {
        // An empty UID means no preference, the same as passing none.
        if (uid && uid->empty()) {
            uid.reset();
        }
        bool changed = false;
        {
            const std::lock_guard lock(mutex_);
            changed = preferred_ != uid;
            preferred_ = std::move(uid);
        }
        // Runs after the lock is released, because apply() takes the same mutex, which is not
        // recursive. Setting the same UID again reaches no engine.
        if (changed) {
            apply();
        }
    }

    std::optional<std::string> preferred() const {
        const std::lock_guard lock(mutex_);
        return preferred_;
    }

    // Adds the engine to the list and makes sure the device list of the current platform binding
    // is listened to. It does not push the current target to the new engine; apply() does that on
    // the next change.
    void enrol(const std::shared_ptr<VoiceIoObject>& engine) {
        simplat::World& world = platform();
        const std::uint64_t serial = binding_serial();
        bool install = false;
        {
            const std::lock_guard lock(mutex_);
            prune();
            engines_.push_back(engine);
            // The listener belongs to one platform; a new platform needs its own.
            install = listening_ != serial;
            // Claimed under the lock before the listener is added, so that two threads enrolling
            // at once do not both install one.
            listening_ = serial;
        }
        if (!install) {
            return;
        }
        simplat::ListenerId id{};
        const simplat::Status status = world.add_listener(
            simplat::kSystemObject, global(simplat::prop::kDevices), world.global_queue(),
            [](ObjectId, const simplat::PropertyAddress&) { OutputRoute::shared().apply(); }, &id);
        if (status != simplat::Status::kOk) {
            const std::lock_guard lock(mutex_);
            // The claim is withdrawn only if it is still ours; another thread may have claimed a
            // newer binding in the meantime, and that one must stand.
            if (listening_ == serial) {
                listening_ = 0;  // a later registration tries again
            }
        }
    }

    void apply() {
        // Strong references are gathered under the lock and used after it is released, which keeps
        // the engines alive while the work is being queued.
        std::vector<std::shared_ptr<VoiceIoObject>> live;
        {
            const std::lock_guard lock(mutex_);
            prune();
            for (const auto& weak : engines_) {
                if (auto engine = weak.lock()) {
                    live.push_back(std::move(engine));
                }
            }
        }
        if (live.empty()) {
            return;
        }
        // Computed once, so all engines in this pass get the same answer. It may be empty, and
        // that is passed on as well.
        const std::optional<std::string> target = output_target();
        for (const auto& engine : live) {
            // The queued work holds the engine weakly, so waiting work does not prolong its life,
            // and an engine gone by then is skipped. The label is copied because it is needed even
            // when the engine no longer exists.
            engine->queue().async([weak = std::weak_ptr<VoiceIoObject>(engine), target,
                                   label = engine->queue().label()] {
                run_queue_work(label, "output application", [&] {
                    if (const auto self = weak.lock()) {
                        self->apply_output(target);
                    }
                });
            });
        }
    }

private:
    // The caller must hold mutex_, as enrol() and apply() do. Without this step, entries of
    // destroyed engines would pile up.
    void prune() {
        std::erase_if(engines_, [](const std::weak_ptr<VoiceIoObject>& weak) { return weak.expired(); });
    }

    // Mutable so that the const preferred() can lock it.
    mutable std::mutex mutex_;
    std::optional<std::string> preferred_;
    std::vector<std::weak_ptr<VoiceIoObject>> engines_;
    std::uint64_t listening_ = 0;  // the platform binding whose device list is listened to
};

bool has_output_stream(ObjectId device) {
    return !object_list(device, simplat::prop::kStreams, simplat::scope::kOutput).empty();
}

std::optional<ObjectId> default_output() {
    const auto device = value_property<ObjectId>(simplat::kSystemObject, simplat::prop::kDefaultOutput);
    // A successful read can still yield kNoObject, which is turned into no device so callers have
    // one case to test.
    if (!device || *device == simplat::kNoObject) {
        return std::nullopt;
    }
    return device;
}

// The name of the current output data source, read through the source-name translation.
std::optional<std::string> data_source_name(ObjectId device, std::uint32_t source) {
    simplat::World& world = platform();
    const simplat::PropertyAddress address{simplat::prop::kDataSourceName, simplat::scope::kOutput,
                                           simplat::kElementMain};
    if (!world.has_property(device, address)) {
        return std::nullopt;
    }
    simplat::StringRef ref = nullptr;
    // The translation carries pointers to the source id going in and the string reference coming
    // out, so both variables must stay in scope during the call below.
    simplat::ValueTranslation translation{&source, sizeof source, &ref, sizeof ref};
    std::uint32_t size = sizeof translation;
    if (world.get_property_data(device, address, 0, nullptr, &size, &translation) != simplat::Status::kOk ||
        ref == nullptr) {
        return std::nullopt;
    }
    // The text is copied before the reference is released, as it may not be read afterwards.
    std::string text(simplat::text(ref));
    simplat::release(ref);
    return text;
}

bool names_headphones(const std::string& name) {
    std::string lower(name);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // the bytes of non-ASCII names can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("headphone") != std::string::npos || lower.find("耳机") != std::string::npos;
}

bool is_system_aggregate(ObjectId device, const std::string& uid) {
    // An unreadable transport compares unequal to kAggregate, so such a device is not treated as
    // an aggregate. Aggregates with other UIDs also stay in the list.
    if (value_property<std::uint32_t>(device, simplat::prop::kTransport) != simplat::transport::kAggregate) {
        return false;
    }
    return uid.starts_with("VPAUAggregateAudioDevice") || uid.starts_with("CADefaultDeviceAggregate");
}

}  // namespace

// The two fallbacks differ: a device whose hidden flag cannot be read counts as visible, but one
// whose alive flag cannot be read counts as dead.
bool is_usable_output(ObjectId device) {
    if (value_property<std::uint32_t>(device, simplat::prop::kHidden).value_or(0) != 0) {
        return false;
    }
    if (value_property<std::uint32_t>(device, simplat::prop::kAlive).value_or(0) == 0) {
        return false;
    }
    return has_output_stream(device);
}

// Answers true, false, or nothing when the properties do not settle it. Names are tried before the
// transport type, and AirPlay, DisplayPort and HDMI give false whatever the name says.
std::optional<bool> headphones_guess(ObjectId device) {
    const std::uint32_t transport = value_property<std::uint32_t>(device, simplat::prop::kTransport).value_or(0);
    const std::optional<std::uint32_t> source =
        value_property<std::uint32_t>(device, simplat::prop::kDataSource, simplat::scope::kOutput);
    const bool has_input = !object_list(device, simplat::prop::kStreams, simplat::scope::kInput).empty();
    const bool display_or_airplay = transport == simplat::transport::kAirPlay ||
                                    transport == simplat::transport::kDisplayPort ||
                                    transport == simplat::transport::kHdmi;

    const std::optional<std::string> source_name = source ? data_source_name(device, *source) : std::nullopt;
    const std::optional<std::string> device_name =
        string_property(device, simplat::prop::kName, simplat::scope::kGlobal);
    if ((source_name && names_headphones(*source_name)) || (device_name && names_headphones(*device_name))) {
        // A device called "Headphones" gives true over USB but false over HDMI.
        return !display_or_airplay;
    }
    if (display_or_airplay) {
        return false;
    }
    switch (transport) {
        case simplat::transport::kBluetooth:
        case simplat::transport::kBluetoothLe: return true;
        // An unreadable data source compares unequal, so the built-in case answers false and not
        // unknown.
        case simplat::transport::kBuiltIn: return source == simplat::fourcc("hdpn");
        // USB output together with an input stream is taken for a headset; without input it could
        // be anything, so the guess stays open.
        case simplat::transport::kUsb: return has_input ? std::optional<bool>(true) : std::nullopt;
        default: return std::nullopt;
    }
}

std::optional<std::string> preferred_output_uid() { return OutputRoute::shared().preferred(); }

// Returns the preferred UID only while its device exists and is usable. The stored preference is
// not cleared otherwise, so when the device comes back, the device list listener runs apply() and
// the engines get the UID again.
std::optional<std::string> output_target() {
    std::optional<std::string> uid = preferred_output_uid();
    if (!uid) {
        return std::nullopt;
    }
    const ObjectId device = device_for_uid(*uid);
    if (device == simplat::kNoObject || !is_usable_output(device)) {
        return std::nullopt;
    }
    return uid;
}

std::optional<ObjectId> effective_output_device() {
    if (const std::optional<std::string> uid = preferred_output_uid()) {
        const ObjectId device = device_for_uid(*uid);
        if (device != simplat::kNoObject && is_usable_output(device)) {
            return device;
        }
    }
    // Reached when there is no preference or its device is not usable now. The default is returned
    // without the is_usable_output test.
    return default_output();
}

void register_with_output_route(const std::shared_ptr<VoiceIoObject>& voice_io) {
    OutputRoute::shared().enrol(voice_io);
}

void set_preferred_output(const std::optional<std::string>& uid) { OutputRoute::shared().set_preferred(uid); }

std::vector<OutputDeviceInfo> output_devices() {
    // Read once before the loop, so that all entries are compared with the same default.
    const std::optional<ObjectId> system_default = default_output();
    std::vector<OutputDeviceInfo> list;
    for (const ObjectId device : object_list(simplat::kSystemObject, simplat::prop::kDevices, simplat::scope::kGlobal)) {
        if (!is_usable_output(device)) {
            continue;
        }
        const std::optional<std::string> uid =
            string_property(device, simplat::prop::kDeviceUid, simplat::scope::kGlobal);
        // A device without a UID is left out, since the UID is what set_preferred_output takes to
        // select it.
        if (!uid || is_system_aggregate(device, *uid)) {
            continue;
        }
        // The name falls back to the UID when it cannot be read. With no system default, the
        // comparison is false for every entry.
        list.push_back(OutputDeviceInfo{
            .uid = *uid,
            .name = string_property(device, simplat::prop::kName, simplat::scope::kGlobal).value_or(*uid),
            .is_headphones = headphones_guess(device),
            .is_system_default = system_default == device,
        });
    }
    return list;
}

}  // namespace qxak
