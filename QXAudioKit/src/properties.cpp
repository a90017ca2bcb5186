/*
 * Reads properties of audio objects through the platform and turns a status code with
 * out-parameters into plain C++ values. The getters build their address with one shared helper and
 * report a failed read as an empty list, no value or kNoObject, so callers test the result and
 * catch nothing. The two lookups at the end ask the system object instead, handing it a device UID
 * or a process id to translate.
 */
#include "qxak/properties.hpp"

#include "qxak/platform.hpp"
#include "simplat/process.hpp"
#include "simplat/sim_string.hpp"

namespace qxak {

namespace {
simplat::PropertyAddress address(std::uint32_t selector, std::uint32_t scope) {
    return {selector, scope, simplat::kElementMain};
}
}  // namespace

// Reads in two steps: the size first, then the data into a vector of that size. An object with an
// empty list and one that fails the query look the same to the caller.
std::vector<simplat::ObjectId> object_list(simplat::ObjectId object, std::uint32_t selector, std::uint32_t scope) {
    simplat::World& world = platform();
    std::uint32_t size = 0;
    if (world.get_property_data_size(object, address(selector, scope), 0, nullptr, &size) != simplat::Status::kOk ||
        size == 0) {
        return {};
    }
    std::vector<simplat::ObjectId> ids(size / 4, simplat::kNoObject);
    // Goes in as the room available in bytes and comes back as the bytes written.
    std::uint32_t got = static_cast<std::uint32_t>(ids.size() * 4);
    if (world.get_property_data(object, address(selector, scope), 0, nullptr, &got, ids.data()) !=
        simplat::Status::kOk) {
        return {};
    }
    // The list can shrink between the two calls. If 12 bytes were announced and 8 arrived, only 2
    // of the 3 ids are kept; the minimum stops the vector from growing past what was read.
    ids.resize(std::min<std::size_t>(ids.size(), got / 4));
    return ids;
}

std::optional<std::string> string_property(simplat::ObjectId object, std::uint32_t selector, std::uint32_t scope) {
    simplat::StringRef ref = nullptr;
    std::uint32_t size = sizeof ref;
    if (platform().get_property_data(object, address(selector, scope), 0, nullptr, &size, &ref) !=
            simplat::Status::kOk ||
        size != sizeof ref || ref == nullptr) {
        return std::nullopt;
    }
    // The text is copied out before the reference is released, since this function owns the
    // reference it received.
    std::string text(simplat::text(ref));
    simplat::release(ref);
    return text;
}

// The size written must equal the size of T exactly, so a property of another width gives no value
// instead of a half-filled one.
template <class T>
std::optional<T> value_property(simplat::ObjectId object, std::uint32_t selector, std::uint32_t scope) {
    T value{};
    std::uint32_t size = sizeof value;
    if (platform().get_property_data(object, address(selector, scope), 0, nullptr, &size, &value) !=
            simplat::Status::kOk ||
        size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

// The template body is visible only in this source file, so a type used elsewhere needs its
// instantiation in this list or the program does not link.
template std::optional<std::int32_t> value_property<std::int32_t>(simplat::ObjectId, std::uint32_t, std::uint32_t);
template std::optional<std::uint32_t> value_property<std::uint32_t>(simplat::ObjectId, std::uint32_t, std::uint32_t);
template std::optional<double> value_property<double>(simplat::ObjectId, std::uint32_t, std::uint32_t);
template std::optional<simplat::ValueRange> value_property<simplat::ValueRange>(simplat::ObjectId, std::uint32_t,
                                                                              std::uint32_t);
template std::optional<simplat::StreamFormat> value_property<simplat::StreamFormat>(simplat::ObjectId, std::uint32_t,
                                                                                  std::uint32_t);

// Tries two properties in turn: the first takes the UID as qualifier, the second takes a
// translation record. The same string reference serves both, so it is released only after the
// second.
simplat::ObjectId device_for_uid(const std::string& uid) {
    simplat::World& world = platform();
    simplat::StringRef ref = simplat::make_string(uid);
    simplat::ObjectId device = simplat::kNoObject;
    std::uint32_t size = sizeof device;
    if (world.get_property_data(simplat::kSystemObject, address(simplat::prop::kTranslateUid, simplat::scope::kGlobal),
                                sizeof ref, &ref, &size, &device) != simplat::Status::kOk) {
        // Drops whatever a failed call may have left in the result, so the second attempt still
        // runs.
        device = simplat::kNoObject;
    }
    if (device == simplat::kNoObject) {
        simplat::ObjectId found = simplat::kNoObject;
        // The record points at the input and at the place for the answer, so the device id lands
        // in `found` and not in the record.
        simplat::ValueTranslation translation{const_cast<void*>(static_cast<const void*>(&ref)), sizeof ref, &found,
                                              sizeof found};
        std::uint32_t translation_size = sizeof translation;
        if (world.get_property_data(simplat::kSystemObject,
                                    address(simplat::prop::kDeviceForUid, simplat::scope::kGlobal), 0, nullptr,
                                    &translation_size, &translation) == simplat::Status::kOk) {
            device = found;
        }
    }
    simplat::release(ref);
    return device;
}

simplat::ObjectId process_object_for_pid(std::int32_t pid) {
    simplat::ObjectId object = simplat::kNoObject;
    std::uint32_t size = sizeof object;
    if (platform().get_property_data(simplat::kSystemObject,
                                     address(simplat::prop::kProcessForPid, simplat::scope::kGlobal), sizeof pid, &pid,
                                     &size, &object) != simplat::Status::kOk) {
        return simplat::kNoObject;
    }
    return object;
}

}  // namespace qxak
