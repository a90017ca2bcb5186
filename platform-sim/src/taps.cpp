// Process taps and the aggregate devices built over them.

#include <algorithm>

#include "core.hpp"

namespace simplat {

using detail::Core;
using detail::DeviceState;
using detail::TapState;

namespace {

// Runs one call that creates or destroys an object: injected failure, the work, the log.
template <class Work>
Status object_call(Core& core, Call call, ObjectId object, Work&& work) {
    // The caller holds the mutex. A fault taken here skips the work, so the call fails without
    // changing anything, and it is logged either way.
    Status status = core.take_fault(call, std::nullopt);
    if (status == Status::kOk) {
        status = work();
    }
    core.record(call, object, PropertyAddress{}, status);
    return status;
}

std::uint32_t tap_channels(const TapDescription& d) { return d.mono ? 1 : 2; }

}  // namespace

Status World::create_process_tap(const TapDescription& description, ObjectId* out_tap) {
    std::lock_guard lock(core_->mutex);
    return object_call(*core_, Call::kCreateProcessTap, kSystemObject, [&] {
        if (out_tap == nullptr) {
            return Status::kIllegalOperation;
        }
        // All processes are checked before anything is made, so one unknown id fails the call
        // without using up an object id.
        for (const ObjectId object : description.processes) {
            if (core_->process_by_object(object) == nullptr) {
                return Status::kBadObject;
            }
        }
        TapState tap;
        tap.id = core_->next_object++;
        tap.description = description;
        tap.announced_rate = core_->tap_rate(tap);
        *out_tap = tap.id;
        core_->taps.emplace(tap.id, std::move(tap));
        return Status::kOk;
    });
}

Status World::destroy_process_tap(ObjectId tap) {
    std::lock_guard lock(core_->mutex);
    return object_call(*core_, Call::kDestroyProcessTap, tap, [&] {
        if (core_->taps.erase(tap) == 0) {
            return Status::kBadObject;
        }
        // Listeners on the tap go with it. The flag is cleared besides erasing the entry, because
        // it is shared and another holder can still read from it that the listener is gone.
        std::erase_if(core_->listeners, [&](const detail::ListenerReg& r) {
            if (r.object == tap) {
                r.live->store(false);
                return true;
            }
            return false;
        });
        return Status::kOk;
    });
}

// Works in two steps because add_device locks the mutex itself: the first lock checks the
// description and fills the spec, the second attaches the description to the finished device.
Status World::create_aggregate_device(const AggregateDescription& description, ObjectId* out_device) {
    DeviceSpec spec;
    {
        std::lock_guard lock(core_->mutex);
        const Status status = object_call(*core_, Call::kCreateAggregateDevice, kSystemObject, [&] {
            if (out_device == nullptr || description.uid.empty()) {
                return Status::kIllegalOperation;
            }
            // A uid already used by any device, aggregate or not, is refused.
            for (const auto& [id, dev] : core_->devices) {
                if (dev->spec.uid == description.uid) {
                    return Status::kIllegalOperation;
                }
            }
            spec.uid = description.uid;
            spec.name = description.name;
            spec.transport = transport::kAggregate;
            std::optional<double> rate;
            // Each tap found adds its channels, and the first one found sets the rate. A mono tap
            // at 44100 followed by a stereo tap at 48000 adds 1 + 2 = 3 input channels and gives a
            // rate of 44100. A uid that matches no tap is passed over without an error.
            for (const SubTap& sub : description.taps) {
                for (const auto& [id, tap] : core_->taps) {
                    if (tap.description.uuid == sub.uid) {
                        spec.input_channels += tap_channels(tap.description);
                        rate = rate.value_or(core_->tap_rate(tap));
                        break;
                    }
                }
            }
            spec.nominal_rate = rate.value_or(48000.0);
            return Status::kOk;
        });
        if (status != Status::kOk) {
            return status;
        }
    }
    const ObjectId id = add_device(spec);
    std::lock_guard lock(core_->mutex);
    // The lock was free since add_device returned, so the device is looked up by id and may be
    // gone.
    if (DeviceState* dev = core_->device(id)) {
        dev->aggregate = description;
    }
    *out_device = id;
    return Status::kOk;
}

// The check and the log entry happen under the lock, the removal after it, since remove_device
// locks the mutex too. An ordinary device gets kBadObject just like an unknown id.
Status World::destroy_aggregate_device(ObjectId device) {
    {
        std::lock_guard lock(core_->mutex);
        const Status status = object_call(*core_, Call::kDestroyAggregateDevice, device, [&] {
            const DeviceState* dev = core_->device(device);
            return dev != nullptr && dev->aggregate ? Status::kOk : Status::kBadObject;
        });
        if (status != Status::kOk) {
            return status;
        }
    }
    remove_device(device);
    return Status::kOk;
}

std::optional<TapDescription> World::tap_description(ObjectId tap) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->taps.find(tap);
    return it == core_->taps.end() ? std::nullopt : std::optional(it->second.description);
}

void World::set_tap_rate(ObjectId tap, double rate) {
    std::lock_guard lock(core_->mutex);
    auto it = core_->taps.find(tap);
    if (it != core_->taps.end()) {
        // The override is stored before the refresh, so that the refresh works from the new rate.
        // An unknown tap is ignored.
        it->second.rate_override = rate;
        core_->refresh_taps();
    }
}

// Empty both for an unknown device and for one that is no aggregate, so the caller cannot tell the
// two apart.
std::optional<AggregateDescription> World::aggregate_description(ObjectId device) const {
    std::lock_guard lock(core_->mutex);
    const DeviceState* dev = core_->device(device);
    return dev == nullptr ? std::nullopt : dev->aggregate;
}

}  // namespace simplat
