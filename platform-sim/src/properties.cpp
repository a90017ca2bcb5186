// Property data of the world's objects: what each property holds, its size, and the ones
// that can be set.

#include <cmath>
#include <cstring>
#include <string>

#include "core.hpp"
#include "simplat/sim_string.hpp"

namespace simplat {

using detail::Core;
using detail::DeviceState;
using detail::SourceList;

namespace {

// Decides how a value is sized and copied out. kIds is the one kind of variable length,
// kTranslation is answered through a structure the caller fills in, and kWriteOnly marks a
// property that exists and has a size but refuses to be read.
enum class Kind { kU32, kF64, kIds, kString, kFormat, kRange, kTranslation, kWriteOnly };

// The kind tells which one of the other fields counts. For kTranslation and kWriteOnly none does,
// since the answer either depends on the caller's input or can't be read.
struct Value {
    Kind kind = Kind::kU32;
    std::uint32_t u32 = 0;
    double f64 = 0;
    std::vector<std::uint32_t> ids;
    std::string text;
    StreamFormat format;
    ValueRange range;
};

std::uint32_t fixed_size(Kind kind) {
    switch (kind) {
        case Kind::kU32: return 4;
        case Kind::kF64: return 8;
        // A string is handed out as a reference, so its size doesn't depend on the length of the
        // text.
        case Kind::kString: return 8;
        case Kind::kFormat: return sizeof(StreamFormat);
        case Kind::kRange: return sizeof(ValueRange);
        case Kind::kTranslation: return sizeof(ValueTranslation);
        case Kind::kWriteOnly: return 8;
        // Lists have no fixed size and fall through to 0; size_of computes theirs from the number
        // of ids.
        case Kind::kIds: break;
    }
    return 0;
}

std::uint32_t size_of(const Value& v) {
    // Three ids take 12 bytes and an empty list takes 0.
    return v.kind == Kind::kIds ? static_cast<std::uint32_t>(v.ids.size() * 4) : fixed_size(v.kind);
}

Value u32(std::uint32_t x) { return Value{.kind = Kind::kU32, .u32 = x}; }

// Any scope but input and output gives null, and so does an empty list. Callers treat null as the
// property not existing, so a device without sources has no data source properties at all.
const SourceList* sources_in(const DeviceState& dev, std::uint32_t scope) {
    const SourceList* list = scope == scope::kInput    ? &dev.input_sources
                             : scope == scope::kOutput ? &dev.output_sources
                                                       : nullptr;
    return list != nullptr && !list->sources.empty() ? list : nullptr;
}

ObjectId device_with_uid(Core& core, std::string_view uid) {
    for (const auto& [id, dev] : core.devices) {
        if (dev->spec.uid == uid) {
            return id;
        }
    }
    // An unmatched UID is not an error: both ways of asking for a device by UID succeed and hand
    // back kNoObject.
    return kNoObject;
}

// An object found by a qualifier of type T; without a qualifier (an existence probe) none.
template <class T, class Find>
Status object_for_qualifier(std::uint32_t qsize, const void* q, Value* v, Find&& find) {
    // This branch lets has_property and a size query without a qualifier succeed. Real reads
    // without one are turned away earlier, in read.
    if (q == nullptr) {
        *v = u32(kNoObject);
        return Status::kOk;
    }
    // The size must match exactly, as the bytes are about to be taken as a T.
    if (qsize != sizeof(T)) {
        return Status::kBadPropertySize;
    }
    T key{};
    // Copied byte by byte because the qualifier comes as an untyped pointer with no promise about
    // its alignment.
    std::memcpy(&key, q, sizeof key);
    *v = u32(find(key));
    return Status::kOk;
}

// Looks at the selector alone; scope and element of the address play no part for the system
// object. The lists are copied in the order the core keeps them.
Status system_value(Core& core, const PropertyAddress& a, std::uint32_t qsize, const void* q, Value* v) {
    switch (a.selector) {
        case prop::kDevices:
            *v = Value{.kind = Kind::kIds, .ids = core.device_order};
            return Status::kOk;
        case prop::kDefaultInput: *v = u32(core.default_input); return Status::kOk;
        case prop::kDefaultOutput: *v = u32(core.default_output); return Status::kOk;
        case prop::kTranslateUid:
            return object_for_qualifier<StringRef>(qsize, q, v,
                                                   [&](StringRef uid) { return device_with_uid(core, text(uid)); });
        // Just marks the property as present. The lookup itself happens in translate, once read
        // has the caller's structure.
        case prop::kDeviceForUid: *v = Value{.kind = Kind::kTranslation}; return Status::kOk;
        case prop::kProcessObjects: *v = Value{.kind = Kind::kIds, .ids = core.process_order}; return Status::kOk;
        case prop::kProcessForPid:
            return object_for_qualifier<std::int32_t>(qsize, q, v, [&](std::int32_t pid) {
                const detail::ProcessState* proc = core.process(pid);
                // An unknown pid and a known process without an audio object look the same to the
                // caller: success with kNoObject.
                return proc == nullptr ? kNoObject : proc->object;
            });
        default: return Status::kUnknownProperty;
    }
}

Status device_value(Core& core, const DeviceState& dev, const PropertyAddress& a, Value* v) {
    switch (a.selector) {
        case prop::kDeviceUid: *v = Value{.kind = Kind::kString, .text = dev.spec.uid}; return Status::kOk;
        case prop::kName: *v = Value{.kind = Kind::kString, .text = dev.spec.name}; return Status::kOk;
        case prop::kTransport: *v = u32(dev.spec.transport); return Status::kOk;
        case prop::kHidden: *v = u32(dev.spec.hidden ? 1 : 0); return Status::kOk;
        case prop::kAlive: *v = u32(dev.spec.alive ? 1 : 0); return Status::kOk;
        case prop::kRunningSomewhere: *v = u32(detail::running_somewhere(dev) ? 1 : 0); return Status::kOk;
        case prop::kNominalRate: *v = Value{.kind = Kind::kF64, .f64 = dev.spec.nominal_rate}; return Status::kOk;
        case prop::kBufferFrames: *v = u32(dev.spec.buffer_frames); return Status::kOk;
        case prop::kBufferFrameRange: *v = Value{.kind = Kind::kRange, .range = dev.spec.buffer_range}; return Status::kOk;
        // The input scope lists the input stream, the output scope the output stream, and any
        // other scope both, input first. A device without a matching stream gives an empty list,
        // not an error.
        case prop::kStreams: {
            *v = Value{.kind = Kind::kIds};
            if (dev.input && a.scope != scope::kOutput) {
                v->ids.push_back(dev.input->id);
            }
            if (dev.output && a.scope != scope::kInput) {
                v->ids.push_back(dev.output->id);
            }
            return Status::kOk;
        }
        // These three exist or are missing together, depending on whether the scope has sources,
        // so the check is shared.
        case prop::kDataSource:
        case prop::kDataSources:
        case prop::kDataSourceName: {
            const SourceList* list = sources_in(dev, a.scope);
            if (list == nullptr) {
                return Status::kUnknownProperty;
            }
            if (a.selector == prop::kDataSource) {
                *v = u32(list->current);
            } else if (a.selector == prop::kDataSources) {
                *v = Value{.kind = Kind::kIds};
                for (const DataSource& s : list->sources) {
                    v->ids.push_back(s.id);
                }
            } else {
                *v = Value{.kind = Kind::kTranslation};
            }
            return Status::kOk;
        }
        default: (void)core; return Status::kUnknownProperty;
    }
}

Status stream_value(const DeviceState& dev, ObjectId stream, const PropertyAddress& a, Value* v) {
    if (a.selector != prop::kVirtualFormat) {
        return Status::kUnknownProperty;
    }
    // Relies on stream_owner naming the right device: a stream that isn't its input is taken to be
    // its output, which must then exist.
    const std::uint32_t channels = dev.input && dev.input->id == stream ? dev.input->channels : dev.output->channels;
    StreamFormat f;
    // Stream formats are built from the device's settings on every read, not stored, so both
    // streams follow a change of the nominal rate at once.
    f.sample_rate = dev.spec.nominal_rate;
    f.format_id = dev.spec.format_id;
    f.format_flags = dev.spec.format_flags;
    f.bits_per_channel = dev.spec.bits_per_channel;
    f.channels_per_frame = channels;
    // Bytes per sample times channels: 32 bits and 2 channels give 32 / 8 * 2 = 8. With one frame
    // per packet, the packet size is the same.
    f.bytes_per_frame = dev.spec.bits_per_channel / 8 * channels;
    f.bytes_per_packet = f.bytes_per_frame;
    f.frames_per_packet = 1;
    *v = Value{.kind = Kind::kFormat, .format = f};
    return Status::kOk;
}

Status process_value(const detail::ProcessState& proc, const PropertyAddress& a, Value* v) {
    switch (a.selector) {
        case prop::kProcessPid: *v = u32(static_cast<std::uint32_t>(proc.spec.pid)); return Status::kOk;
        case prop::kProcessBundleId: *v = Value{.kind = Kind::kString, .text = proc.spec.bundle_id}; return Status::kOk;
        case prop::kProcessRunningInput: *v = u32(proc.running_input ? 1 : 0); return Status::kOk;
        // Derived from the presence of a signal, while running input is a stored flag; play and
        // stop_playing therefore need no flag to keep in step.
        case prop::kProcessRunningOutput: *v = u32(proc.output.signal ? 1 : 0); return Status::kOk;
        default: return Status::kUnknownProperty;
    }
}

Status tap_value(const Core& core, const detail::TapState& tap, const PropertyAddress& a, Value* v) {
    switch (a.selector) {
        case prop::kTapFormat: {
            // The channel count comes from the description, so replacing the description through
            // write_tap can change the reported format.
            const std::uint32_t channels = tap.description.mono ? 1 : 2;
            *v = Value{.kind = Kind::kFormat, .format = float32_format(core.tap_rate(tap), channels, true)};
            return Status::kOk;
        }
        case prop::kTapUid: *v = Value{.kind = Kind::kString, .text = tap.description.uuid}; return Status::kOk;
        // Reported as present so that set_property_data, which looks the property up first, lets
        // the write through.
        case prop::kTapDescription: *v = Value{.kind = Kind::kWriteOnly}; return Status::kOk;
        default: return Status::kUnknownProperty;
    }
}

// The value of a property; `q` is the qualifier (null when only probing existence).
Status lookup(Core& core, ObjectId object, const PropertyAddress& a, std::uint32_t qsize, const void* q, Value* v) {
    if (object == kSystemObject) {
        return system_value(core, a, qsize, q, v);
    }
    if (const DeviceState* dev = core.device(object)) {
        return device_value(core, *dev, a, v);
    }
    if (auto it = core.stream_owner.find(object); it != core.stream_owner.end()) {
        // The stream's id is passed along with its owner, because the device alone doesn't tell
        // which of its two streams is meant.
        return stream_value(*core.device(it->second), object, a, v);
    }
    if (const detail::ProcessState* proc = core.process_by_object(object)) {
        return process_value(*proc, a, v);
    }
    if (auto it = core.taps.find(object); it != core.taps.end()) {
        return tap_value(core, it->second, a, v);
    }
    return Status::kBadObject;
}

// Answers a translation property through the caller's ValueTranslation.
Status translate(Core& core, ObjectId object, const PropertyAddress& a, ValueTranslation* t) {
    if (t->input == nullptr || t->output == nullptr) {
        return Status::kIllegalOperation;
    }
    if (a.selector == prop::kDeviceForUid) {
        // The input must have the exact size, while the output buffer may be larger; output_size
        // is then set to the bytes really written.
        if (t->input_size != sizeof(StringRef) || t->output_size < sizeof(ObjectId)) {
            return Status::kBadPropertySize;
        }
        StringRef uid = nullptr;
        std::memcpy(&uid, t->input, sizeof uid);
        const ObjectId id = device_with_uid(core, text(uid));
        std::memcpy(t->output, &id, sizeof id);
        t->output_size = sizeof id;
        return Status::kOk;
    }
    // The name of a data source by its id.
    if (t->input_size != sizeof(std::uint32_t) || t->output_size < sizeof(StringRef)) {
        return Status::kBadPropertySize;
    }
    std::uint32_t source = 0;
    std::memcpy(&source, t->input, sizeof source);
    // The list is used without a null check because lookup has already found sources for this
    // device and scope under the same lock.
    for (const DataSource& s : sources_in(*core.device(object), a.scope)->sources) {
        if (s.id == source) {
            // What is copied to the caller is the reference made here, not the characters, so
            // output_size becomes the size of a reference.
            StringRef name = make_string(s.name);
            std::memcpy(t->output, &name, sizeof name);
            t->output_size = sizeof name;
            return Status::kOk;
        }
    }
    // No source in this scope has the id; the caller's output is left untouched.
    return Status::kIllegalOperation;
}

Status read(Core& core, ObjectId object, const PropertyAddress& a, std::uint32_t qsize, const void* q,
            std::uint32_t* io_size, void* out) {
    // A null buffer is accepted when the size is 0; a list then reports 0 bytes and succeeds, and
    // other kinds fail the size check below.
    if (io_size == nullptr || (out == nullptr && *io_size > 0)) {
        return Status::kIllegalOperation;
    }
    // Lookup accepts a missing qualifier for the sake of existence checks, so a read has to refuse
    // it here, before lookup would answer kNoObject.
    if (object == kSystemObject && (a.selector == prop::kTranslateUid || a.selector == prop::kProcessForPid) &&
        q == nullptr) {
        return Status::kBadPropertySize;  // the UID or pid to look up is missing
    }
    Value v;
    if (const Status s = lookup(core, object, a, qsize, q, &v); s != Status::kOk) {
        return s;
    }
    if (v.kind == Kind::kIds) {
        // A list is cut to the whole ids that fit, without an error. With room for 10 bytes and
        // three ids, 10 / 4 gives 2 ids and the size comes back as 8.
        const std::uint32_t n = std::min<std::uint32_t>(*io_size / 4, static_cast<std::uint32_t>(v.ids.size()));
        // Keeps memcpy from being called with a null buffer when nothing is to be copied.
        if (n > 0) {
            std::memcpy(out, v.ids.data(), n * 4);
        }
        *io_size = n * 4;
        return Status::kOk;
    }
    const std::uint32_t size = fixed_size(v.kind);
    // Unlike lists, other values are not shortened. A larger buffer is fine, and the size is
    // lowered to the real one at the end.
    if (*io_size < size) {
        return Status::kBadPropertySize;
    }
    switch (v.kind) {
        case Kind::kU32: std::memcpy(out, &v.u32, 4); break;
        case Kind::kF64: std::memcpy(out, &v.f64, 8); break;
        case Kind::kFormat: std::memcpy(out, &v.format, size); break;
        case Kind::kRange: std::memcpy(out, &v.range, size); break;
        case Kind::kString: {
            // The caller receives a reference made for this read, and nothing here gives it up
            // again.
            StringRef ref = make_string(v.text);
            std::memcpy(out, &ref, sizeof ref);
            break;
        }
        case Kind::kTranslation: {
            ValueTranslation t;
            // The buffer works in both directions: it holds the caller's structure on entry, so it
            // is read before anything is written to it.
            std::memcpy(&t, out, sizeof t);
            if (const Status s = translate(core, object, a, &t); s != Status::kOk) {
                return s;
            }
            // Copied back because translate has updated output_size in the local copy; the
            // translated value itself went straight to the caller's output pointer.
            std::memcpy(out, &t, sizeof t);
            break;
        }
        // Errors return before the size is stored, so the caller's size keeps its old value.
        case Kind::kWriteOnly: return Status::kUnsupportedOperation;
        case Kind::kIds: break;
    }
    *io_size = size;
    return Status::kOk;
}

PropertyAddress global(std::uint32_t selector) { return {selector, scope::kGlobal, kElementMain}; }

// Of the system object's properties, the two default devices can be set; the others are refused
// even though lookup knows them.
Status write_system(Core& core, const PropertyAddress& a, std::uint32_t size, const void* data) {
    if (a.selector != prop::kDefaultInput && a.selector != prop::kDefaultOutput) {
        return Status::kIllegalOperation;
    }
    if (size != sizeof(ObjectId)) {
        return Status::kBadPropertySize;
    }
    ObjectId id = kNoObject;
    std::memcpy(&id, data, sizeof id);
    const bool input = a.selector == prop::kDefaultInput;
    const DeviceState* dev = core.device(id);
    // The device must have a stream in the wanted direction, so an output-only device can't become
    // the default input. kNoObject is refused too unless it names a device, so a default can't be
    // cleared that way.
    if (dev == nullptr || !(input ? dev->input.has_value() : dev->output.has_value())) {
        return Status::kIllegalOperation;
    }
    ObjectId& slot = input ? core.default_input : core.default_output;
    // Choosing the current default again succeeds without telling anyone. Otherwise the slot is
    // changed first, so that whoever reacts reads the new device.
    if (slot != id) {
        slot = id;
        core.notify(kSystemObject, global(a.selector));
        core.default_changed(input ? scope::kInput : scope::kOutput);
    }
    return Status::kOk;
}

Status write_device(Core& core, DeviceState& dev, const PropertyAddress& a, std::uint32_t size, const void* data) {
    switch (a.selector) {
        case prop::kNominalRate: {
            if (size != sizeof(double)) {
                return Status::kBadPropertySize;
            }
            double rate = 0;
            std::memcpy(&rate, data, sizeof rate);
            // Turns away NaN, infinities, zero and negative rates before they reach the cycle and
            // format calculations.
            if (!std::isfinite(rate) || rate <= 0) {
                return Status::kIllegalOperation;
            }
            if (rate != dev.spec.nominal_rate) {
                // Stored before the calls that follow, because cycles, taps and engines are
                // brought up to date against the device's new state.
                dev.spec.nominal_rate = rate;
                core.update_cycles(dev, dev.cycle_key.has_value());
                core.notify(dev.id, global(prop::kNominalRate));
                core.refresh_taps();
                core.engines_device_changed(dev.id, std::nullopt);
                // The rate is part of the virtual format that stream_value builds, so listeners on
                // the existing streams have to hear of the change as well.
                for (const auto* stream : {&dev.input, &dev.output}) {
                    if (stream->has_value()) {
                        core.notify((*stream)->id, global(prop::kVirtualFormat));
                    }
                }
            }
            return Status::kOk;
        }
        case prop::kBufferFrames: {
            if (size != sizeof(std::uint32_t)) {
                return Status::kBadPropertySize;
            }
            std::uint32_t frames = 0;
            std::memcpy(&frames, data, sizeof frames);
            // Both ends of the range are allowed: with 64 to 512, 64 and 512 pass while 63 and 513
            // fail. Zero is refused separately, in case the range itself starts at 0.
            if (frames == 0 || frames < dev.spec.buffer_range.minimum || frames > dev.spec.buffer_range.maximum) {
                return Status::kIllegalOperation;
            }
            if (frames != dev.spec.buffer_frames) {
                dev.spec.buffer_frames = frames;
                core.update_cycles(dev, dev.cycle_key.has_value());
                core.notify(dev.id, global(prop::kBufferFrames));
            }
            return Status::kOk;
        }
        case prop::kDataSource: {
            // Casting const away is valid here because dev is a modifiable reference; sources_in
            // only takes it as const so that reads can share it.
            SourceList* list = const_cast<SourceList*>(sources_in(dev, a.scope));
            if (list == nullptr) {
                return Status::kUnknownProperty;
            }
            if (size != sizeof(std::uint32_t)) {
                return Status::kBadPropertySize;
            }
            std::uint32_t id = 0;
            std::memcpy(&id, data, sizeof id);
            // The id must belong to this scope's list, which keeps current pointing at an existing
            // source.
            const bool known = std::any_of(list->sources.begin(), list->sources.end(),
                                           [&](const DataSource& s) { return s.id == id; });
            if (!known) {
                return Status::kIllegalOperation;
            }
            if (list->current != id) {
                list->current = id;
                // Sent with the scope of the request instead of the global one, since input and
                // output each keep their own current source.
                core.notify(dev.id, PropertyAddress{prop::kDataSource, a.scope, kElementMain});
            }
            return Status::kOk;
        }
        // Covers the properties that a device has but that can't be changed, such as its UID or
        // its name.
        default: return Status::kIllegalOperation;
    }
}

Status write_tap(Core& core, detail::TapState& tap, const PropertyAddress& a, std::uint32_t size, const void* data) {
    if (a.selector != prop::kTapDescription) {
        return Status::kIllegalOperation;
    }
    // The data holds a pointer to a description, not the description itself, so the expected size
    // is that of a pointer.
    if (size != sizeof(const TapDescription*)) {
        return Status::kBadPropertySize;
    }
    const TapDescription* description = nullptr;
    std::memcpy(&description, data, sizeof description);
    if (description == nullptr) {
        return Status::kIllegalOperation;
    }
    // All process objects are checked before the tap is touched, so an unknown one leaves the old
    // description whole.
    for (const ObjectId object : description->processes) {
        if (core.process_by_object(object) == nullptr) {
            return Status::kBadObject;
        }
    }
    // Has to be saved before the assignment below, which overwrites the entire description
    // including the uuid.
    const std::string uuid = tap.description.uuid;  // a tap keeps its identity
    tap.description = *description;
    tap.description.uuid = uuid;
    return Status::kOk;
}

}  // namespace

Status World::get_property_data_size(ObjectId object, const PropertyAddress& address, std::uint32_t qualifier_size,
                                     const void* qualifier, std::uint32_t* out_size) {
    std::lock_guard lock(core_->mutex);
    // A status other than kOk from take_fault replaces the real work, so the caller's output stays
    // untouched. The call is recorded either way, with the status that is returned.
    Status status = core_->take_fault(Call::kGetPropertyDataSize, address.selector);
    if (status == Status::kOk) {
        Value v;
        // A missing output pointer is reported ahead of an unknown object or property, as lookup
        // is not reached.
        if (out_size == nullptr) {
            status = Status::kIllegalOperation;
        } else if (status = lookup(*core_, object, address, qualifier_size, qualifier, &v); status == Status::kOk) {
            *out_size = size_of(v);
        }
    }
    core_->record(Call::kGetPropertyDataSize, object, address, status);
    return status;
}

Status World::get_property_data(ObjectId object, const PropertyAddress& address, std::uint32_t qualifier_size,
                                const void* qualifier, std::uint32_t* io_size, void* out) {
    std::lock_guard lock(core_->mutex);
    Status status = core_->take_fault(Call::kGetPropertyData, address.selector);
    if (status == Status::kOk) {
        // The whole read runs under the one lock, so the pointers and references that lookup and
        // translate use stay valid.
        status = read(*core_, object, address, qualifier_size, qualifier, io_size, out);
    }
    core_->record(Call::kGetPropertyData, object, address, status);
    return status;
}

// The qualifier is accepted and ignored; none of the settable properties uses one.
Status World::set_property_data(ObjectId object, const PropertyAddress& address, std::uint32_t,
                                const void*, std::uint32_t size, const void* data) {
    std::lock_guard lock(core_->mutex);
    Status status = core_->take_fault(Call::kSetPropertyData, address.selector);
    if (status == Status::kOk) {
        Value v;
        // The property must exist before anything else is judged, so an unknown object or selector
        // is reported ahead of missing data. The value found is not used.
        if (status = lookup(*core_, object, address, 0, nullptr, &v); status == Status::kOk) {
            if (data == nullptr) {
                status = Status::kIllegalOperation;
            } else if (object == kSystemObject) {
                status = write_system(*core_, address, size, data);
            } else if (DeviceState* dev = core_->device(object)) {
                status = write_device(*core_, *dev, address, size, data);
            } else if (auto tap = core_->taps.find(object); tap != core_->taps.end()) {
                status = write_tap(*core_, tap->second, address, size, data);
            } else {
                // Streams and processes end up here: their properties can be read but none can be
                // set.
                status = Status::kIllegalOperation;
            }
        }
    }
    core_->record(Call::kSetPropertyData, object, address, status);
    return status;
}

bool World::has_property(ObjectId object, const PropertyAddress& address) {
    std::lock_guard lock(core_->mutex);
    Status status = core_->take_fault(Call::kHasProperty, address.selector);
    if (status == Status::kOk) {
        Value v;
        // Runs without a qualifier, which is why the translating properties must succeed without
        // one in object_for_qualifier.
        status = lookup(*core_, object, address, 0, nullptr, &v);
    }
    core_->record(Call::kHasProperty, object, address, status);
    // The caller sees just yes or no; an unknown object, an unknown property and a fault all read
    // as no, while the record keeps the exact status.
    return status == Status::kOk;
}

}  // namespace simplat
