/*
 * Connects a C-style function table to the kit's objects. Each entry gets back from the reference
 * to its Driver; property calls then look up the target with Plugin::FindObject, and I/O calls
 * with Plugin::FindDevice. The lookup hands back a shared pointer, and the call is forwarded after
 * the plug-in's lock has been released. An id that is not found gives kErrBadObject, or false from
 * HasProperty. One static table serves all drivers, so what tells them apart is the self pointer
 * stored next to the table pointer.
 */
#include "vmkit/driver.hpp"

#include "vmhost/control.hpp"

namespace vmkit {

// The function table every driver of this kit hands out; each entry finds the driver
// behind the reference and forwards to the object the call names.
struct DriverTable {
  // The reference is followed without a check, so it must come from GetReference of a driver that
  // is still alive.
  static Driver& Self(hal::DriverRef ref) { return *Driver::FromReference(ref); }

  static std::uint32_t AddRef(hal::DriverRef ref) {
    // fetch_add returns the old count, hence the added 1: the first call on a new driver, whose
    // count starts at 1, returns 2.
    return Self(ref).ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // The driver lives as long as its owner holds it; the count only reports calls.
  static std::uint32_t Release(hal::DriverRef ref) {
    std::atomic<std::uint32_t>& count = Self(ref).ref_count_;
    std::uint32_t value = count.load(std::memory_order_relaxed);
    // The count stops at 0 instead of wrapping round, however many releases arrive. A failed
    // exchange puts the current count into value, so each retry tests and lowers the latest
    // number.
    while (value > 0 && !count.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
    }
    // value is the count before the decrement: 2 returns 1 and 1 returns 0. Nothing is destroyed
    // at 0.
    return value > 0 ? value - 1 : 0;
  }

  static hal::Status Initialize(hal::DriverRef ref, const hal::HostInterface* host) {
    Self(ref).host_.store(host, std::memory_order_release);
    return hal::kOk;
  }

  static bool HasProperty(hal::DriverRef ref, hal::ObjectId object, std::uint32_t,
                          const hal::PropertyAddress* address) {
    const auto target = Self(ref).plugin_->FindObject(object);
    // There is no status to return here, so an unknown object, a null address and a missing
    // property all answer false. The null tests come first because the last operand uses both
    // pointers.
    return target != nullptr && address != nullptr && target->HasProperty(*address);
  }

  static hal::Status IsPropertySettable(hal::DriverRef ref, hal::ObjectId object, std::uint32_t,
                                        const hal::PropertyAddress* address, bool* out_settable) {
    // The object is judged before the address: a call with both an unknown id and a null address
    // gets kErrBadObject. The other property entries that return a status keep the same order.
    const auto target = Self(ref).plugin_->FindObject(object);
    if (target == nullptr) {
      return hal::kErrBadObject;
    }
    if (address == nullptr) {
      return hal::kErrIllegalOperation;
    }
    // out_settable is passed on unchecked, since Object tests it for null; the output pointers of
    // the two getters below are handled the same way.
    return target->IsPropertySettable(*address, out_settable);
  }

  static hal::Status GetPropertyDataSize(hal::DriverRef ref, hal::ObjectId object, std::uint32_t,
                                         const hal::PropertyAddress* address, std::uint32_t* out_size) {
    const auto target = Self(ref).plugin_->FindObject(object);
    if (target == nullptr) {
      return hal::kErrBadObject;
    }
    if (address == nullptr) {
      return hal::kErrIllegalOperation;
    }
    return target->GetPropertyDataSize(*address, out_size);
  }

  static hal::Status GetPropertyData(hal::DriverRef ref, hal::ObjectId object, std::uint32_t,
                                     const hal::PropertyAddress* address, std::uint32_t in_size,
                                     std::uint32_t* out_size, void* out_data) {
    // target keeps the object alive until the call returns, even if its owner lets go of it in the
    // meantime.
    const auto target = Self(ref).plugin_->FindObject(object);
    if (target == nullptr) {
      return hal::kErrBadObject;
    }
    if (address == nullptr) {
      return hal::kErrIllegalOperation;
    }
    return target->GetPropertyData(*address, in_size, out_size, out_data);
  }

  static hal::Status SetPropertyData(hal::DriverRef ref, hal::ObjectId object, std::uint32_t,
                                     const hal::PropertyAddress* address, std::uint32_t size, const void* data) {
    const auto target = Self(ref).plugin_->FindObject(object);
    if (target == nullptr) {
      return hal::kErrBadObject;
    }
    if (address == nullptr) {
      return hal::kErrIllegalOperation;
    }
    return target->SetPropertyData(*address, size, data);
  }

  static hal::Status StartIO(hal::DriverRef ref, hal::ObjectId device, std::uint32_t client) {
    // FindDevice searches devices alone, so the id of the plug-in or of a stream gives
    // kErrBadObject here, although the property calls accept it. The other I/O entries below
    // follow the same rule.
    const auto target = Self(ref).plugin_->FindDevice(device);
    return target == nullptr ? hal::kErrBadObject : target->StartIO(device, client);
  }

  static hal::Status StopIO(hal::DriverRef ref, hal::ObjectId device, std::uint32_t client) {
    const auto target = Self(ref).plugin_->FindDevice(device);
    return target == nullptr ? hal::kErrBadObject : target->StopIO(device, client);
  }

  static hal::Status GetZeroTimeStamp(hal::DriverRef ref, hal::ObjectId device, std::uint32_t client,
                                      double* out_sample_time, std::uint64_t* out_host_time,
                                      std::uint64_t* out_seed) {
    // This lookup takes the plug-in's shared lock and walks the device list on each call, so time
    // spent holding that lock exclusively can delay I/O calls.
    const auto target = Self(ref).plugin_->FindDevice(device);
    return target == nullptr ? hal::kErrBadObject
                             : target->GetZeroTimeStamp(device, client, out_sample_time, out_host_time, out_seed);
  }

  static hal::Status WillDoIOOperation(hal::DriverRef ref, hal::ObjectId device, std::uint32_t client,
                                       std::uint32_t operation, bool* out_will_do, bool* out_will_do_in_place) {
    // For an unknown device neither output is written; the status is the only answer.
    const auto target = Self(ref).plugin_->FindDevice(device);
    return target == nullptr
               ? hal::kErrBadObject
               : target->WillDoIOOperation(device, client, operation, out_will_do, out_will_do_in_place);
  }

  static hal::Status BeginIOOperation(hal::DriverRef ref, hal::ObjectId device, std::uint32_t client,
                                      std::uint32_t operation, std::uint32_t frame_count,
                                      const hal::IoCycleInfo* cycle) {
    const auto target = Self(ref).plugin_->FindDevice(device);
    return target == nullptr ? hal::kErrBadObject
                             : target->BeginIOOperation(device, client, operation, frame_count, cycle);
  }

  static hal::Status DoIOOperation(hal::DriverRef ref, hal::ObjectId device, hal::ObjectId stream,
                                   std::uint32_t client, std::uint32_t operation, std::uint32_t frame_count,
                                   const hal::IoCycleInfo* cycle, void* main_buffer, void* secondary_buffer) {
    // Only the device is looked up. The stream id goes on as given, and it is up to the device's
    // override to interpret it.
    const auto target = Self(ref).plugin_->FindDevice(device);
    return target == nullptr ? hal::kErrBadObject
                             : target->DoIOOperation(device, stream, client, operation, frame_count, cycle,
                                                     main_buffer, secondary_buffer);
  }

  static hal::Status EndIOOperation(hal::DriverRef ref, hal::ObjectId device, std::uint32_t client,
                                    std::uint32_t operation, std::uint32_t frame_count,
                                    const hal::IoCycleInfo* cycle) {
    const auto target = Self(ref).plugin_->FindDevice(device);
    return target == nullptr ? hal::kErrBadObject
                             : target->EndIOOperation(device, client, operation, frame_count, cycle);
  }

  static hal::DriverInterface table;
};

// The entries are matched to the fields of hal::DriverInterface by position, so their order must
// follow that struct. Swapping two entries with the same signature, such as AddRef and Release or
// StartIO and StopIO, would still compile and send calls to the wrong function.
hal::DriverInterface DriverTable::table = {
    &DriverTable::AddRef,           &DriverTable::Release,          &DriverTable::Initialize,
    &DriverTable::HasProperty,      &DriverTable::IsPropertySettable, &DriverTable::GetPropertyDataSize,
    &DriverTable::GetPropertyData,  &DriverTable::SetPropertyData,  &DriverTable::StartIO,
    &DriverTable::StopIO,           &DriverTable::GetZeroTimeStamp, &DriverTable::WillDoIOOperation,
    &DriverTable::BeginIOOperation, &DriverTable::DoIOOperation,    &DriverTable::EndIOOperation,
};

// reference_ stores this, and GetReference hands out an address inside the object, so a driver has
// to stay where it was built; the deleted copy operations also rule out moves.
Driver::Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin)
    : context_(std::move(context)), plugin_(std::move(plugin)), reference_{&DriverTable::table, this} {
  vmhost::TakeFault("kit.driver");
}

// The address of table is also the address of the Reference around it, which is how self is
// reached. Another member placed before table would break this, and so would a pointer to a table
// pointer stored elsewhere.
Driver* Driver::FromReference(hal::DriverRef ref) {
  // A DriverRef points at the first member of a Reference.
  return reinterpret_cast<const Reference*>(ref)->self;
}

}  // namespace vmkit
