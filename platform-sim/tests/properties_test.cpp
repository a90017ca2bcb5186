/*
 * Checks the property interface of the simulated audio system: reading, writing, listening and the
 * status of calls that cannot succeed. A property is named by an object and an address of
 * selector, scope and element; data passes through raw buffers with explicit sizes, so much of the
 * checking is about sizes. Changes made by writes, or by adding and removing devices, are queued
 * for listeners and reach them only when the world runs its queues. The tests share a fixture with
 * one output device and one hidden input device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

using testing::global;
using testing::read;
using testing::read_ids;
using testing::read_string;
using testing::write;

// The world comes first because the two device ids are initialised by calls on it. The speakers
// are added before the microphone, and the tests rely on that order in the device list. The
// microphone has no data sources and no output, which several failure cases need. No default
// device is chosen here.
class PropertiesTest : public ::testing::Test {
protected:
    World world;
    const ObjectId speakers = world.add_device({.uid = "builtin-out",
                                                .name = "Speakers",
                                                .transport = transport::kBuiltIn,
                                                .nominal_rate = 44100,
                                                .buffer_frames = 512,
                                                .buffer_range = {64, 1024},
                                                .output_channels = 2,
                                                .output_sources = {{fourcc("ispk"), "Internal Speakers"},
                                                                   {fourcc("hdpn"), "Headphones"}}});
    const ObjectId mic = world.add_device({.uid = "usb-mic", .name = "USB Mic", .transport = transport::kUsb,
                                           .hidden = true, .input_channels = 1});
};

TEST_F(PropertiesTest, DevicesAnswerWhatTheyWereAddedWith) {
    EXPECT_EQ(read_ids(world, kSystemObject, global(prop::kDevices)), (std::vector<ObjectId>{speakers, mic}));
    EXPECT_EQ(read_string(world, speakers, global(prop::kDeviceUid)), "builtin-out");
    EXPECT_EQ(read_string(world, mic, global(prop::kName)), "USB Mic");
    EXPECT_EQ(read<std::uint32_t>(world, mic, global(prop::kTransport)), transport::kUsb);
    EXPECT_EQ(read<std::uint32_t>(world, mic, global(prop::kHidden)), 1u);
    EXPECT_EQ(read<std::uint32_t>(world, speakers, global(prop::kAlive)), 1u);
    EXPECT_EQ(read<std::uint32_t>(world, speakers, global(prop::kBufferFrames)), 512u);
    const auto range = read<ValueRange>(world, speakers, global(prop::kBufferFrameRange));
    EXPECT_EQ(range.minimum, 64.0);
    EXPECT_EQ(range.maximum, 1024.0);

    // Streams by scope; the global scope lists both directions.
    EXPECT_TRUE(read_ids(world, speakers, {prop::kStreams, scope::kInput, 0}).empty());
    const auto out_streams = read_ids(world, speakers, {prop::kStreams, scope::kOutput, 0});
    ASSERT_EQ(out_streams.size(), 1u);
    EXPECT_EQ(read_ids(world, mic, {prop::kStreams, scope::kInput, 0}).size(), 1u);
    // The stream, not the device, carries the format. Two channels of 32-bit float samples make 2
    // * 4 = 8 bytes per frame.
    const auto format = read<StreamFormat>(world, out_streams[0], global(prop::kVirtualFormat));
    EXPECT_EQ(format.sample_rate, 44100.0);
    EXPECT_EQ(format.format_id, kFormatLinearPcm);
    // Only the float bit is compared, so other flags may be set as well.
    EXPECT_EQ(format.format_flags & format_flag::kFloat, format_flag::kFloat);
    EXPECT_EQ(format.channels_per_frame, 2u);
    EXPECT_EQ(format.bits_per_channel, 32u);
    EXPECT_EQ(format.bytes_per_frame, 8u);
}

TEST_F(PropertiesTest, StatusesOfFailedReads) {
    struct Case {
        const char* what;
        ObjectId object;
        PropertyAddress address;
        std::uint32_t size;
        Status status;
    };
    // Each row has one reason to fail. A rate is a double and needs 8 bytes, so 4 are too few; a
    // range is two doubles, 16 bytes, so 15 miss by one. The UID lookup has room for its result
    // but gets no qualifier, which is also reported as a size error. Sizes must not exceed the
    // 64-byte buffer in the loop below.
    const Case cases[] = {
        {"unknown object", 9999, global(prop::kName), 8, Status::kBadObject},
        {"property the object lacks", speakers, global(prop::kDevices), 64, Status::kUnknownProperty},
        {"stream property on a device", speakers, global(prop::kVirtualFormat), 40, Status::kUnknownProperty},
        {"data source where there is none", mic, {prop::kDataSource, scope::kInput, 0}, 4, Status::kUnknownProperty},
        {"buffer too small for a double", speakers, global(prop::kNominalRate), 4, Status::kBadPropertySize},
        {"buffer too small for a range", speakers, global(prop::kBufferFrameRange), 15, Status::kBadPropertySize},
        {"UID lookup without a UID", kSystemObject, global(prop::kTranslateUid), 4, Status::kBadPropertySize},
    };
    for (const Case& c : cases) {
        std::uint8_t buffer[64] = {};
        std::uint32_t size = c.size;
        EXPECT_EQ(world.get_property_data(c.object, c.address, 0, nullptr, &size, buffer), c.status) << c.what;
    }
    EXPECT_FALSE(world.has_property(speakers, global(prop::kDevices)));
    EXPECT_FALSE(world.has_property(mic, {prop::kDataSourceName, scope::kInput, 0}));
    EXPECT_TRUE(world.has_property(speakers, {prop::kDataSourceName, scope::kOutput, 0}));
    // The property exists even when asked about without a qualifier, although reading it that way
    // fails, as the last row above shows.
    EXPECT_TRUE(world.has_property(kSystemObject, global(prop::kTranslateUid)));
}

TEST_F(PropertiesTest, ListsAreCutToTheBufferGiven) {
    ObjectId one = 0;
    std::uint32_t size = 6;  // room for one id and a half
    // Unlike a single value, a list that does not fit is no error: whole ids are written as far as
    // they go and size is set to what was used. Six bytes hold one id of 4 bytes, and the
    // remaining 2 are left out.
    EXPECT_EQ(world.get_property_data(kSystemObject, global(prop::kDevices), 0, nullptr, &size, &one), Status::kOk);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(one, speakers);
}

TEST_F(PropertiesTest, UidsTranslateToDevicesByQualifierAndByTranslation) {
    // A UID that no device has still answers kOk, with kNoObject as the result, so callers must
    // look at the id and not only at the status.
    for (const auto& [uid, expected] : {std::pair{"usb-mic", mic}, std::pair{"nowhere", kNoObject}}) {
        StringRef ref = make_string(uid);
        // Starts at a value that neither row expects, so the check fails if the call does not
        // write its result.
        ObjectId by_qualifier = 12345;
        std::uint32_t size = sizeof by_qualifier;
        // The qualifier is the string reference itself, so its address and the size of a pointer
        // are passed, not the characters.
        EXPECT_EQ(world.get_property_data(kSystemObject, global(prop::kTranslateUid), sizeof ref, &ref, &size,
                                          &by_qualifier),
                  Status::kOk);
        EXPECT_EQ(by_qualifier, expected) << uid;

        ObjectId by_translation = 12345;
        // Here the input and the output travel together: the struct points at the UID and at the
        // place for the id, and the struct is what goes into the data buffer. That is why size is
        // set to the size of the struct and not of an id.
        ValueTranslation t{&ref, sizeof ref, &by_translation, sizeof by_translation};
        size = sizeof t;
        EXPECT_EQ(world.get_property_data(kSystemObject, global(prop::kDeviceForUid), 0, nullptr, &size, &t),
                  Status::kOk);
        EXPECT_EQ(by_translation, expected) << uid;
        release(ref);
    }
}

TEST_F(PropertiesTest, DataSourcesHaveNamesAndASettableCurrentOne) {
    const PropertyAddress current{prop::kDataSource, scope::kOutput, 0};
    // Nobody has chosen a source yet, so the first one in the device's list is current.
    EXPECT_EQ(read<std::uint32_t>(world, speakers, current), fourcc("ispk"));
    // Source ids are 32-bit values like object ids, so the same list reader serves for both.
    EXPECT_EQ(read_ids(world, speakers, {prop::kDataSources, scope::kOutput, 0}),
              (std::vector<std::uint32_t>{fourcc("ispk"), fourcc("hdpn")}));

    std::uint32_t id = fourcc("hdpn");
    EXPECT_EQ(write(world, speakers, current, id), Status::kOk);
    EXPECT_EQ(read<std::uint32_t>(world, speakers, current), id);

    StringRef name = nullptr;
    // Translates a source id to its name. The call stores a string reference in name, and the
    // caller has to release it.
    ValueTranslation t{&id, sizeof id, &name, sizeof name};
    std::uint32_t size = sizeof t;
    ASSERT_EQ(world.get_property_data(speakers, {prop::kDataSourceName, scope::kOutput, 0}, 0, nullptr, &size, &t),
              Status::kOk);
    EXPECT_EQ(text(name), "Headphones");
    release(name);

    // Only ids from the device's own list can be made current.
    EXPECT_EQ(write(world, speakers, current, fourcc("nope")), Status::kIllegalOperation);
}

TEST_F(PropertiesTest, SettingChecksTheValueAndTheProperty) {
    struct Case {
        const char* what;
        ObjectId object;
        std::uint32_t selector;
        std::vector<std::uint8_t> data;
        Status status;
    };
    // Copies the value's own bytes, so the type of the argument decides the size that is sent:
    // 48000.0 gives 8 bytes and 48000.0f gives 4, which is what the size case depends on.
    auto bytes = [](const auto& v) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        return std::vector<std::uint8_t>(p, p + sizeof v);
    };
    // The rows run in order on one world, so accepted values stay for the checks after the loop,
    // and the refused rows that follow them must not disturb them. Buffer sizes are tried inside
    // and on both sides of the device's 64 to 1024 range. NaN has its own row because every
    // ordering comparison with it is false, so a test for rate <= 0 alone would let it through.
    // The microphone is refused as default output because it has no output channels.
    const Case cases[] = {
        {"rate", speakers, prop::kNominalRate, bytes(48000.0), Status::kOk},
        {"zero rate", speakers, prop::kNominalRate, bytes(0.0), Status::kIllegalOperation},
        {"NaN rate", speakers, prop::kNominalRate, bytes(std::nan("")), Status::kIllegalOperation},
        {"rate as float", speakers, prop::kNominalRate, bytes(48000.0f), Status::kBadPropertySize},
        {"buffer in range", speakers, prop::kBufferFrames, bytes(std::uint32_t{256}), Status::kOk},
        {"buffer below range", speakers, prop::kBufferFrames, bytes(std::uint32_t{32}), Status::kIllegalOperation},
        {"buffer above range", speakers, prop::kBufferFrames, bytes(std::uint32_t{2048}), Status::kIllegalOperation},
        {"read-only name", speakers, prop::kName, bytes(std::uint64_t{0}), Status::kIllegalOperation},
        {"read-only alive", speakers, prop::kAlive, bytes(std::uint32_t{0}), Status::kIllegalOperation},
        {"unknown property", speakers, fourcc("zzzz"), bytes(std::uint32_t{0}), Status::kUnknownProperty},
        {"unknown object", 4242, prop::kNominalRate, bytes(48000.0), Status::kBadObject},
        {"default output", kSystemObject, prop::kDefaultOutput, bytes(speakers), Status::kOk},
        {"default output without output", kSystemObject, prop::kDefaultOutput, bytes(mic), Status::kIllegalOperation},
        {"default input", kSystemObject, prop::kDefaultInput, bytes(mic), Status::kOk},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(world.set_property_data(c.object, global(c.selector), 0, nullptr,
                                          static_cast<std::uint32_t>(c.data.size()), c.data.data()),
                  c.status)
            << c.what;
    }
    // The accepted 48000 and 256 are still in place, so the refused rates and buffer sizes left
    // nothing behind.
    EXPECT_EQ(read<double>(world, speakers, global(prop::kNominalRate)), 48000.0);
    EXPECT_EQ(read<std::uint32_t>(world, speakers, global(prop::kBufferFrames)), 256u);
    EXPECT_EQ(read<ObjectId>(world, kSystemObject, global(prop::kDefaultOutput)), speakers);
    EXPECT_EQ(read<ObjectId>(world, kSystemObject, global(prop::kDefaultInput)), mic);
    // The stream's format follows the device's rate.
    const auto stream = read_ids(world, speakers, {prop::kStreams, scope::kOutput, 0}).at(0);
    EXPECT_EQ(read<StreamFormat>(world, stream, global(prop::kVirtualFormat)).sample_rate, 48000.0);
}

TEST_F(PropertiesTest, ListenersHearChangesOnTheirQueue) {
    auto queue = world.make_queue("listeners");
    std::vector<std::pair<ObjectId, std::uint32_t>> heard;
    // Registers a listener that adds to the shared heard list and checks that it runs on the queue
    // it was registered with. It captures locals by reference, so it must not run after the test
    // has returned.
    auto listen = [&](ObjectId object, const PropertyAddress& address) {
        ListenerId id = 0;
        EXPECT_EQ(world.add_listener(object, address, queue,
                                     [&](ObjectId o, const PropertyAddress& a) {
                                         EXPECT_TRUE(queue->is_current());
                                         heard.emplace_back(o, a.selector);
                                     },
                                     &id),
                  Status::kOk);
        return id;
    };
    listen(kSystemObject, global(prop::kDevices));
    // The wildcards cover any property of this one device, but not of its stream or of the system
    // object, so those two get listeners of their own.
    listen(speakers, {kWildcard, kWildcard, kElementWildcard});
    const auto stream = read_ids(world, speakers, {prop::kStreams, scope::kOutput, 0}).at(0);
    listen(stream, global(prop::kVirtualFormat));

    EXPECT_EQ(write(world, speakers, global(prop::kNominalRate), 48000.0), Status::kOk);
    // Writing the value already in place succeeds but must not notify, or the list below would
    // have further entries.
    EXPECT_EQ(write(world, speakers, global(prop::kNominalRate), 48000.0), Status::kOk);  // no change
    world.set_alive(speakers, false);
    const ObjectId added = world.add_device({.uid = "new", .name = "New", .output_channels = 1});
    EXPECT_TRUE(heard.empty()) << "listeners run on their queue, not inside the call";
    world.run_until_idle();
    // The order is that in which the changes were made. The one effective rate write gives two
    // entries, first the device's rate and then the stream's format that follows from it.
    EXPECT_EQ(heard, (std::vector<std::pair<ObjectId, std::uint32_t>>{{speakers, prop::kNominalRate},
                                                                       {stream, prop::kVirtualFormat},
                                                                       {speakers, prop::kAlive},
                                                                       {kSystemObject, prop::kDevices}}));
    EXPECT_NE(added, kNoObject);
}

TEST_F(PropertiesTest, ARemovedListenerHearsNothingMoreEvenWhatWasAlreadyQueued) {
    auto queue = world.make_queue("listeners");
    int calls = 0;
    ListenerId id = 0;
    ASSERT_EQ(world.add_listener(kSystemObject, global(prop::kDevices), queue,
                                 [&](ObjectId, const PropertyAddress&) { ++calls; }, &id),
              Status::kOk);
    // Queues a notification that has not run yet, so the removal on the next line has something to
    // cancel.
    world.add_device({.uid = "a", .name = "A", .output_channels = 1});
    EXPECT_EQ(world.remove_listener(kSystemObject, global(prop::kDevices), id), Status::kOk);
    world.run_until_idle();
    EXPECT_EQ(calls, 0);
    // The id is no longer valid after the first removal, so a second one reports an error instead
    // of passing silently.
    EXPECT_EQ(world.remove_listener(kSystemObject, global(prop::kDevices), id), Status::kUnknownProperty);

    ListenerId unused = 0;
    // Registration is refused for an object that does not exist, and below for a missing queue,
    // since there would be nowhere to run the listener.
    EXPECT_EQ(world.add_listener(7777, global(prop::kAlive), queue, [](ObjectId, const PropertyAddress&) {}, &unused),
              Status::kBadObject);
    EXPECT_EQ(world.add_listener(kSystemObject, global(prop::kDevices), nullptr,
                                 [](ObjectId, const PropertyAddress&) {}, &unused),
              Status::kIllegalOperation);
}

TEST_F(PropertiesTest, ListenersMayCallBackIntoTheWorld) {
    // A listener runs without the world's lock: reading properties from it must not block.
    auto queue = world.make_queue("listeners");
    std::vector<ObjectId> seen;
    ListenerId id = 0;
    ASSERT_EQ(world.add_listener(kSystemObject, global(prop::kDevices), queue,
                                 [&](ObjectId, const PropertyAddress&) {
                                     // By the time this runs the removal is complete, so the list
                                     // read here is already without the microphone.
                                     seen = read_ids(world, kSystemObject, global(prop::kDevices));
                                 },
                                 &id),
              Status::kOk);
    world.remove_device(mic);
    world.run_until_idle();
    EXPECT_EQ(seen, (std::vector<ObjectId>{speakers}));
}

TEST_F(PropertiesTest, RemovedDevicesAreGoneAndTheirIdsAreNeverReused) {
    world.set_default_input(mic);
    ASSERT_TRUE(world.remove_device(mic));
    // The second removal answers false, because the id no longer names a device.
    EXPECT_FALSE(world.remove_device(mic));
    Status status{};
    read<std::uint32_t>(world, mic, global(prop::kAlive), &status);
    EXPECT_EQ(status, Status::kBadObject);
    // Removing the default device clears the default; the world does not put another device in its
    // place.
    EXPECT_EQ(read<ObjectId>(world, kSystemObject, global(prop::kDefaultInput)), kNoObject);
    const ObjectId again = world.add_device({.uid = "usb-mic", .name = "USB Mic", .input_channels = 1});
    // The same UID gets a new, larger id. A client that held on to the old id gets kBadObject and
    // cannot reach the new device by accident.
    EXPECT_GT(again, mic);
    StringRef ref = make_string("usb-mic");
    ObjectId found = 0;
    std::uint32_t size = sizeof found;
    world.get_property_data(kSystemObject, global(prop::kTranslateUid), sizeof ref, &ref, &size, &found);
    release(ref);
    // A lookup by UID finds the device that is there now, not the one removed earlier.
    EXPECT_EQ(found, again);
}

// Tries each combination of 6 objects, 20 selectors, 4 scopes and 11 sizes, 5280 in all, with
// reading, writing, size and existence calls. Most combinations make no sense; what counts is that
// each call returns, that reads stay inside the size they were given, and that the world is the
// same afterwards.
TEST_F(PropertiesTest, MalformedCallsAnswerAStatusAndTouchNothingOutsideTheirBuffer) {
    const std::uint32_t selectors[] = {prop::kDevices, prop::kDefaultInput, prop::kDefaultOutput, prop::kTranslateUid,
                                       prop::kDeviceForUid, prop::kDeviceUid, prop::kName, prop::kTransport,
                                       prop::kHidden, prop::kAlive, prop::kRunningSomewhere, prop::kNominalRate,
                                       prop::kBufferFrames, prop::kBufferFrameRange, prop::kStreams, prop::kDataSource,
                                       prop::kDataSources, prop::kDataSourceName, prop::kVirtualFormat, fourcc("zzzz")};
    const std::uint32_t scopes[] = {scope::kGlobal, scope::kInput, scope::kOutput, kWildcard};
    const auto stream = read_ids(world, speakers, {prop::kStreams, scope::kOutput, 0}).at(0);
    const ObjectId objects[] = {kNoObject, kSystemObject, speakers, mic, stream, 0xFFFFFFFFu};
    for (const ObjectId object : objects) {
        for (const std::uint32_t selector : selectors) {
            for (const std::uint32_t sc : scopes) {
                // The sizes lie at and just below the widths of common values, such as 3 and 4, 7
                // and 8 or 15 and 16. The largest, 40, still leaves 24 guard bytes in the 64-byte
                // buffer.
                for (const std::uint32_t size : {0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 32u, 40u}) {
                    const PropertyAddress a{selector, sc, kElementMain};
                    // Zeroed bytes with a guard area behind the size given.
                    std::uint8_t buffer[64] = {};
                    // Passed in as the room available and rewritten by the call as the amount
                    // used, so it may shrink but must not grow.
                    std::uint32_t io = size;
                    const Status got = world.get_property_data(object, a, 0, nullptr, &io, buffer);
                    EXPECT_LE(io, size);
                    for (std::uint32_t i = size; i < sizeof buffer; ++i) {
                        ASSERT_EQ(buffer[i], 0) << "wrote past the buffer";
                    }
                    // A successful read of these two hands out a string reference that the caller
                    // must release, or the loop would leak one for each such read. It is copied
                    // out with memcpy because a byte array need not be aligned for a pointer.
                    if (got == Status::kOk && (selector == prop::kDeviceUid || selector == prop::kName)) {
                        StringRef ref = nullptr;
                        std::memcpy(&ref, buffer, sizeof ref);
                        release(ref);
                    }
                    const std::uint8_t zeros[64] = {};
                    // Zeros are refused for different reasons: a rate of 0 is invalid, 0 frames
                    // lie below the speakers' minimum of 64, and 0 is not among their data
                    // sources. Other properties are read-only or do not exist on the object.
                    const Status set = world.set_property_data(object, a, 0, nullptr, size, zeros);
                    EXPECT_NE(set, Status::kOk) << "zeros are no valid value of any settable property";
                    std::uint32_t probe = 0;
                    // Neither the size nor the answer of the next call is checked; both calls only
                    // have to return.
                    world.get_property_data_size(object, a, 0, nullptr, &probe);
                    (void)world.has_property(object, a);
                }
            }
        }
    }
    // Nothing changed.
    EXPECT_EQ(read<double>(world, speakers, global(prop::kNominalRate)), 44100.0);
    // Still none, since adding devices does not choose a default and no write of zeros was
    // accepted.
    EXPECT_EQ(read<ObjectId>(world, kSystemObject, global(prop::kDefaultOutput)), kNoObject);
}

}  // namespace
}  // namespace simplat
