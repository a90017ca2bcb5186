#pragma once

// The vocabulary of the simulated platform: object ids, property addresses, status codes
// and the plain records that cross its face (stream formats, buffer lists, time stamps).
// Records keep the sizes and layouts that platform code relies on (a stream format is
// 40 bytes, a value range 16, a value translation 32) because that code reads and writes
// them as raw property data.

#include <cstdint>

namespace simplat {

// A four-character code read as a big-endian 32-bit number: fourcc("dev#").
constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Every object of the world (the system, devices, streams) has an id; 0 is none. Ids are
// never reused, so an id kept past its object's removal finds nothing.
using ObjectId = std::uint32_t;
inline constexpr ObjectId kNoObject = 0;
inline constexpr ObjectId kSystemObject = 1;

// The result of every platform call: 0 is success, anything else a four-character code.
enum class Status : std::int32_t {
    kOk = 0,
    kUnspecified = static_cast<std::int32_t>(fourcc("what")),
    kUnknownProperty = static_cast<std::int32_t>(fourcc("who?")),
    kBadPropertySize = static_cast<std::int32_t>(fourcc("!siz")),
    kIllegalOperation = static_cast<std::int32_t>(fourcc("nope")),
    kBadObject = static_cast<std::int32_t>(fourcc("!obj")),
    kBadDevice = static_cast<std::int32_t>(fourcc("!dev")),
    kNotRunning = static_cast<std::int32_t>(fourcc("stop")),
    kUnsupportedOperation = static_cast<std::int32_t>(fourcc("unop")),
    kFormatNotSupported = static_cast<std::int32_t>(fourcc("fmt?")),
};

[[nodiscard]] constexpr std::int32_t code(Status status) { return static_cast<std::int32_t>(status); }

// Where a property sits: what it is (selector), which side of the object (scope) and
// which element (0 is the main one).
struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    bool operator==(const PropertyAddress&) const = default;
};

namespace scope {
inline constexpr std::uint32_t kGlobal = fourcc("glob");
inline constexpr std::uint32_t kInput = fourcc("inpt");
inline constexpr std::uint32_t kOutput = fourcc("outp");
}  // namespace scope

inline constexpr std::uint32_t kElementMain = 0;
// In a listener's address: any selector or scope, any element.
inline constexpr std::uint32_t kWildcard = fourcc("****");
inline constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;

// Property selectors. The data of each is given as (object, scope): type.
namespace prop {
// System object, global scope.
inline constexpr std::uint32_t kDevices = fourcc("dev#");        // ObjectId[], every device
inline constexpr std::uint32_t kDefaultInput = fourcc("dIn ");   // ObjectId, settable; 0 = none
inline constexpr std::uint32_t kDefaultOutput = fourcc("dOut");  // ObjectId, settable; 0 = none
inline constexpr std::uint32_t kTranslateUid = fourcc("uidd");   // ObjectId; qualifier: StringRef UID
inline constexpr std::uint32_t kDeviceForUid = fourcc("duid");   // ValueTranslation StringRef -> ObjectId
// Devices.
inline constexpr std::uint32_t kDeviceUid = fourcc("uid ");           // global: StringRef (caller releases)
inline constexpr std::uint32_t kName = fourcc("lnam");                // global: StringRef (caller releases)
inline constexpr std::uint32_t kTransport = fourcc("tran");           // global: uint32 (transport::)
inline constexpr std::uint32_t kHidden = fourcc("hidn");              // global: uint32 0/1
inline constexpr std::uint32_t kAlive = fourcc("livn");               // global: uint32 0/1
inline constexpr std::uint32_t kRunningSomewhere = fourcc("gone");    // global: uint32 0/1
inline constexpr std::uint32_t kNominalRate = fourcc("nsrt");         // global: double Hz, settable
inline constexpr std::uint32_t kBufferFrames = fourcc("fsiz");        // global: uint32, settable in range
inline constexpr std::uint32_t kBufferFrameRange = fourcc("fsz#");    // global: ValueRange
inline constexpr std::uint32_t kStreams = fourcc("stm#");             // input/output/global: ObjectId[]
inline constexpr std::uint32_t kDataSource = fourcc("ssrc");          // input/output: uint32 id, settable
inline constexpr std::uint32_t kDataSources = fourcc("ssc#");         // input/output: uint32 ids[]
inline constexpr std::uint32_t kDataSourceName = fourcc("lscn");      // input/output: ValueTranslation id -> StringRef
// Streams, global scope.
inline constexpr std::uint32_t kVirtualFormat = fourcc("sfmt");  // StreamFormat
}  // namespace prop

namespace transport {
inline constexpr std::uint32_t kBuiltIn = fourcc("bltn");
inline constexpr std::uint32_t kUsb = fourcc("usb ");
inline constexpr std::uint32_t kBluetooth = fourcc("blue");
inline constexpr std::uint32_t kBluetoothLe = fourcc("blea");
inline constexpr std::uint32_t kHdmi = fourcc("hdmi");
inline constexpr std::uint32_t kDisplayPort = fourcc("dprt");
inline constexpr std::uint32_t kAirPlay = fourcc("airp");
inline constexpr std::uint32_t kAggregate = fourcc("grup");
inline constexpr std::uint32_t kVirtual = fourcc("virt");
}  // namespace transport

inline constexpr std::uint32_t kFormatLinearPcm = fourcc("lpcm");
namespace format_flag {
inline constexpr std::uint32_t kFloat = 1;
inline constexpr std::uint32_t kBigEndian = 2;
inline constexpr std::uint32_t kSignedInteger = 4;
inline constexpr std::uint32_t kPacked = 8;
inline constexpr std::uint32_t kNonInterleaved = 32;
}  // namespace format_flag

// A stream's sample format (40 bytes).
struct StreamFormat {
    double sample_rate = 0;              // Hz
    std::uint32_t format_id = 0;         // kFormatLinearPcm
    std::uint32_t format_flags = 0;      // format_flag:: bits
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(StreamFormat) == 40);

// 32-bit float linear PCM at `rate` with `channels` channels, interleaved or one buffer
// per channel.
[[nodiscard]] StreamFormat float32_format(double rate, std::uint32_t channels, bool interleaved);

// An inclusive range of doubles (16 bytes).
struct ValueRange {
    double minimum = 0;
    double maximum = 0;
};
static_assert(sizeof(ValueRange) == 16);

// A property whose answer depends on an input value (32 bytes): the caller points at
// both sides and gives their sizes.
struct ValueTranslation {
    void* input = nullptr;
    std::uint32_t input_size = 0;
    void* output = nullptr;
    std::uint32_t output_size = 0;
};
static_assert(sizeof(ValueTranslation) == 32);

// One buffer of samples: `channels` interleaved channels in `bytes` bytes at `data`.
struct Buffer {
    std::uint32_t channels = 0;
    std::uint32_t bytes = 0;
    void* data = nullptr;
};

// The buffers of one side of an I/O cycle or a conversion.
struct BufferList {
    std::uint32_t count = 0;
    Buffer* buffers = nullptr;
};

namespace time_flag {
inline constexpr std::uint32_t kSampleTimeValid = 1;
inline constexpr std::uint32_t kHostTimeValid = 2;
}  // namespace time_flag

// When a buffer's first frame was or will be at the device: its sample time (frames since
// the device started) and its host time (host ticks), with flags saying which are valid.
struct TimeStamp {
    double sample_time = 0;
    std::uint64_t host_time = 0;
    std::uint32_t flags = 0;
};

}  // namespace simplat
