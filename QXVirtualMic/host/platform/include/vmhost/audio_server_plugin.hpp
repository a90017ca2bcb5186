#pragma once

// Stand-in for the audio server's plug-in interface: object ids, status codes, property
// addresses, I/O operations and cycle info, and the driver's function table through
// which the server reaches a plug-in. Written for this project; on a Mac the system's
// own interface takes its place.
//
// Conventions of this stand-in: a string property's data is its UTF-8 text followed by
// a NUL byte; object lists are arrays of ObjectId; numbers are native-endian.

#include <cstdint>

#include "vmhost/core_foundation.hpp"
#include "vmhost/four_cc.hpp"

namespace hal {

using Status = std::int32_t;
using ObjectId = std::uint32_t;

constexpr Status ToStatus(std::uint32_t code) { return static_cast<Status>(code); }

// Status codes returned to the server.
inline constexpr Status kOk = 0;
inline constexpr Status kErrBadObject = ToStatus(FourCC("!obj"));
inline constexpr Status kErrBadStream = ToStatus(FourCC("!str"));
inline constexpr Status kErrIllegalOperation = ToStatus(FourCC("nope"));
inline constexpr Status kErrUnsupportedOperation = ToStatus(FourCC("unop"));
inline constexpr Status kErrUnknownProperty = ToStatus(FourCC("who?"));
inline constexpr Status kErrBadPropertySize = ToStatus(FourCC("!siz"));

// Object ids: 0 names no object, 1 is always the plug-in itself.
inline constexpr ObjectId kNoObject = 0;
inline constexpr ObjectId kPlugInObject = 1;

// The plug-in type the server asks a bundle's factory for.
inline constexpr std::uint8_t kPlugInTypeBytes[16] = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                      0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
inline constexpr const char* kPlugInTypeText = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// I/O operations of a cycle.
inline constexpr std::uint32_t kIoReadInput = FourCC("read");
inline constexpr std::uint32_t kIoWriteMix = FourCC("rite");

// Property scopes and the main element.
enum Scope : std::uint32_t { kScopeGlobal = 0, kScopeInput = 1, kScopeOutput = 2 };
inline constexpr std::uint32_t kElementMain = 0;

struct PropertyAddress {
  std::uint32_t selector;
  std::uint32_t scope;
  std::uint32_t element;
};

// Property selectors answered by the kit.
namespace prop {
// every object
inline constexpr std::uint32_t kOwner = FourCC("ownr");
// plug-in
inline constexpr std::uint32_t kDeviceList = FourCC("devs");
// plug-in and device (string)
inline constexpr std::uint32_t kManufacturer = FourCC("mfgr");
// device
inline constexpr std::uint32_t kName = FourCC("name");              // string
inline constexpr std::uint32_t kDeviceUid = FourCC("duid");         // string
inline constexpr std::uint32_t kModelUid = FourCC("muid");          // string
inline constexpr std::uint32_t kFirmwareVersion = FourCC("fwvr");   // string
inline constexpr std::uint32_t kSerialNumber = FourCC("snum");      // string
inline constexpr std::uint32_t kIconUrl = FourCC("icon");           // string
inline constexpr std::uint32_t kConfigurationApp = FourCC("capp");  // string
inline constexpr std::uint32_t kCanBeDefault = FourCC("dflt");      // uint32 0/1, by scope
inline constexpr std::uint32_t kCanBeDefaultForSystemSounds = FourCC("sflt");  // uint32 0/1
inline constexpr std::uint32_t kNominalSampleRate = FourCC("nsrt");  // double
inline constexpr std::uint32_t kLatency = FourCC("ltnc");            // uint32 frames (device, stream)
inline constexpr std::uint32_t kSafetyOffset = FourCC("saft");       // uint32 frames
inline constexpr std::uint32_t kZeroTimeStampPeriod = FourCC("ztsp");  // uint32 frames
inline constexpr std::uint32_t kClockIsStable = FourCC("cstb");      // uint32 0/1
inline constexpr std::uint32_t kClockAlgorithm = FourCC("calg");     // uint32 code
inline constexpr std::uint32_t kClockDomain = FourCC("cdom");        // uint32
inline constexpr std::uint32_t kIsHidden = FourCC("hidn");           // uint32 0/1, settable
inline constexpr std::uint32_t kSupportsMixing = FourCC("mixg");     // uint32 0/1
inline constexpr std::uint32_t kIsRunning = FourCC("runn");          // uint32 0/1
inline constexpr std::uint32_t kStreams = FourCC("strm");            // ObjectId[], by scope
inline constexpr std::uint32_t kPreferredChannelsForStereo = FourCC("dch2");  // uint32[2]
// stream
inline constexpr std::uint32_t kDirection = FourCC("sdir");        // uint32: 0 output, 1 input
inline constexpr std::uint32_t kStartingChannel = FourCC("schn");  // uint32
inline constexpr std::uint32_t kFormat = FourCC("sfmt");           // StreamFormat
inline constexpr std::uint32_t kTerminalType = FourCC("term");     // uint32 code
}  // namespace prop

inline constexpr std::uint32_t kClockAlgorithmRaw = FourCC("raww");
inline constexpr std::uint32_t kFormatLinearPcm = FourCC("lpcm");
inline constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kTerminalSpeaker = FourCC("spkr");
inline constexpr std::uint32_t kTerminalMicrophone = FourCC("micr");

// The layout of one stream's samples.
struct StreamFormat {
  double sample_rate;
  std::uint32_t format_id;
  std::uint32_t format_flags;
  std::uint32_t bytes_per_packet;
  std::uint32_t frames_per_packet;
  std::uint32_t bytes_per_frame;
  std::uint32_t channels_per_frame;
  std::uint32_t bits_per_channel;
};

// A point on a device's timeline: sample time and the host time it corresponds to.
struct TimeStamp {
  double sample_time;
  std::uint64_t host_time;
};

// What the server knows about one I/O cycle of a device.
struct IoCycleInfo {
  std::uint64_t cycle_counter;
  std::uint32_t nominal_buffer_frames;
  TimeStamp current_time;
  TimeStamp input_time;   // where the cycle's input data lies
  TimeStamp output_time;  // where the cycle's output data will be played
};

struct DriverInterface;
// The driver reference: a pointer to the pointer to the function table.
using DriverRef = DriverInterface* const*;

struct HostInterface;  // the server's side; opaque to plug-ins in this stand-in

// The driver's function table. Every call names the driver it goes to.
struct DriverInterface {
  std::uint32_t (*AddRef)(DriverRef driver);
  std::uint32_t (*Release)(DriverRef driver);
  Status (*Initialize)(DriverRef driver, const HostInterface* host);
  bool (*HasProperty)(DriverRef driver, ObjectId object, std::uint32_t client, const PropertyAddress* address);
  Status (*IsPropertySettable)(DriverRef driver, ObjectId object, std::uint32_t client,
                               const PropertyAddress* address, bool* out_settable);
  Status (*GetPropertyDataSize)(DriverRef driver, ObjectId object, std::uint32_t client,
                                const PropertyAddress* address, std::uint32_t* out_size);
  Status (*GetPropertyData)(DriverRef driver, ObjectId object, std::uint32_t client,
                            const PropertyAddress* address, std::uint32_t in_size, std::uint32_t* out_size,
                            void* out_data);
  Status (*SetPropertyData)(DriverRef driver, ObjectId object, std::uint32_t client,
                            const PropertyAddress* address, std::uint32_t size, const void* data);
  Status (*StartIO)(DriverRef driver, ObjectId device, std::uint32_t client);
  Status (*StopIO)(DriverRef driver, ObjectId device, std::uint32_t client);
  Status (*GetZeroTimeStamp)(DriverRef driver, ObjectId device, std::uint32_t client, double* out_sample_time,
                             std::uint64_t* out_host_time, std::uint64_t* out_seed);
  Status (*WillDoIOOperation)(DriverRef driver, ObjectId device, std::uint32_t client, std::uint32_t operation,
                              bool* out_will_do, bool* out_will_do_in_place);
  Status (*BeginIOOperation)(DriverRef driver, ObjectId device, std::uint32_t client, std::uint32_t operation,
                             std::uint32_t frame_count, const IoCycleInfo* cycle);
  Status (*DoIOOperation)(DriverRef driver, ObjectId device, ObjectId stream, std::uint32_t client,
                          std::uint32_t operation, std::uint32_t frame_count, const IoCycleInfo* cycle,
                          void* main_buffer, void* secondary_buffer);
  Status (*EndIOOperation)(DriverRef driver, ObjectId device, std::uint32_t client, std::uint32_t operation,
                           std::uint32_t frame_count, const IoCycleInfo* cycle);
};

}  // namespace hal

extern "C" {
// The signature of a bundle's factory function, named in its Info.plist.
using PlugInFactoryFunction = void* (*)(CfAllocatorRef allocator, CfUuidRef requested_type);
}
