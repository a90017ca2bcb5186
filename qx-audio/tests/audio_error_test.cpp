/*
 * Pins the text of each audio error and the code it gets as an application error. The table drives
 * both checks for a row, so a new kind of error needs its message and code added there.
 */
#include "qx/audio/audio_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using qx::audio::AudioError;
using qx::audio::PermissionKind;

TEST(AudioErrorTest, MessagesAndCodes) {
    struct Row {
        AudioError error;
        const char* message;
        const char* code;
    };
    // Codes are not unique: both permission rows share one and differ only in the message, while
    // resampler and platform errors both become internal.
    const Row rows[] = {
        {AudioError::PermissionDenied{PermissionKind::SystemAudio}, "permission denied: SystemAudio",
         "audio.permission_denied"},
        {AudioError::PermissionDenied{PermissionKind::Microphone}, "permission denied: Microphone",
         "audio.permission_denied"},
        {AudioError::MeetingAppNotFound{"pid 42"}, "meeting app not found or not producing audio: pid 42",
         "session.no_meeting"},
        {AudioError::DeviceUnavailable{"bundle id"}, "audio device unavailable: bundle id",
         "audio.device_unavailable"},
        {AudioError::DriverNotInstalled{}, "virtual microphone driver is not installed", "audio.driver_missing"},
        {AudioError::UnsupportedOs{"13.0"}, "unsupported OS version: 13.0", "audio.unsupported_os"},
        {AudioError::Resampler{"rate 0"}, "resampler error: rate 0", "internal"},
        {AudioError::Platform{-10, "QXAudioKit ABI 2, expected 1"}, "platform error -10: QXAudioKit ABI 2, expected 1",
         "internal"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.message(), row.message);
        // The conversion has to pass the message on unchanged and only choose the code.
        const qx::AppError app = qx::from_audio(row.error);
        // The streamed message tells which row failed.
        EXPECT_EQ(app.code, row.code) << row.message;
        EXPECT_EQ(app.message, row.message);
    }
}

TEST(AudioErrorTest, PlatformPrintsCodeThenMessage) {
    // A large code must print as plain decimal digits.
    EXPECT_EQ(AudioError(AudioError::Platform{560557684, "x"}).message(), "platform error 560557684: x");
}

}  // namespace

namespace {

TEST(AudioErrorTest, FormatsAsTheMessage) {
    // Formatting the error directly has to give the same text as message().
    EXPECT_EQ(fmt::format("{}", qx::audio::AudioError(qx::audio::AudioError::DriverNotInstalled{})),
              "virtual microphone driver is not installed");
}

}  // namespace
