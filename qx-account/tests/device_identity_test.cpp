// The device identity, model and system version read from files the test writes.

#include "qx/account/device_identity.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qx/testing/log_capture.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::account {
namespace {

// The id is stored without a line break; the cases add the line ending they want to see stripped.
constexpr std::string_view kLowerId = "4c4c4544003a3110804bb4c04f4d4e32";
// SHA-256 of "orvandelle.device.v1:" followed by the id above, and by the same id in
// upper case.
constexpr std::string_view kLowerIdentity = "0c6eccd817884d59fd36b31bdf6d7238b9c09f69c0577bdd9687c40693f753af";
constexpr std::string_view kUpperIdentity = "b79e3daf3ca21f2592965bee264d72fb07249c1dd497ec1fe2b0775a7214b305";
// The identity expected when the file holds second-id, with or without a newline after it.
constexpr std::string_view kSecondIdentity = "cbc68542b15f358937e33095777f07eaebaed373cc21f84a9fe77b1deb9b10d2";

// The leading colons are needed: inside qx::account a plain testing would find qx::testing before
// GoogleTest's namespace.
class DeviceIdentityTest : public ::testing::Test {
protected:
    // Binary mode writes the bytes unchanged, which matters for the CRLF case. The temporary
    // stream is closed at the end of its statement, so the file is complete when its path is
    // returned.
    std::filesystem::path write(const std::string& name, std::string_view content) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The product name and the os-release list point at files that are not created, so these
    // values cannot come from the machine running the test. A test that needs one of them sets it
    // afterwards.
    DeviceFiles files_with(std::vector<std::filesystem::path> machine_id) {
        DeviceFiles f;
        f.machine_id = std::move(machine_id);
        f.product_name = dir.path() / "no-product";
        f.os_release = {dir.path() / "no-os-release"};
        return f;
    }

    qx::testing::TempDir dir;
};

// The files are tried in order, and the first that still holds something after its line ending is
// stripped decides the identity. A file with just "\n" therefore counts as empty, and the search
// moves on. Letter case is kept, so the same id in upper case gives another digest. With no usable
// file the identity is an empty string.
TEST_F(DeviceIdentityTest, TheIdentityIsTheDigestOfTheFirstMachineIdFound) {
    struct Case {
        std::string what;
        std::optional<std::string> first;   // none: the file does not exist
        std::optional<std::string> second;
        std::string_view identity;
    };
    const std::vector<Case> cases = {
        {"first file, newline stripped", std::string(kLowerId) + "\n", "second-id\n", kLowerIdentity},
        {"no newline", std::string(kLowerId), std::nullopt, kLowerIdentity},
        {"CRLF", std::string(kLowerId) + "\r\n", std::nullopt, kLowerIdentity},
        {"no case folding", "4C4C4544003A3110804BB4C04F4D4E32\n", std::nullopt, kUpperIdentity},
        {"first missing", std::nullopt, "second-id\n", kSecondIdentity},
        {"first empty", "\n", "second-id", kSecondIdentity},
        {"neither", std::nullopt, std::nullopt, ""},
        {"both empty", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto first = dir.path() / "machine-id";
        const auto second = dir.path() / "dbus-machine-id";
        // The cases share one folder, so files from the case before must go first. remove does not
        // fail when the file is already absent.
        std::filesystem::remove(first);
        std::filesystem::remove(second);
        if (c.first) write("machine-id", *c.first);
        if (c.second) write("dbus-machine-id", *c.second);

        // A new capture for each case counts only that case's messages: exactly one when no
        // identity was found, none otherwise.
        qx::testing::LogCapture logs;
        EXPECT_EQ(hardware_id(files_with({first, second})), c.identity);
        EXPECT_EQ(logs.find("hardware id unavailable").size(), c.identity.empty() ? 1U : 0U);
    }
}

TEST_F(DeviceIdentityTest, AFileThatIsNotAMachineIdIsPassedOver) {
    // A folder in place of the file, then a file far too long for an id.
    std::filesystem::create_directory(dir.path() / "folder");
    // One mebibyte of the letter a, which is itself a hex digit, so the length is what marks this
    // file as no machine id.
    const auto huge = write("huge", std::string(1 << 20, 'a'));
    const auto good = write("good", std::string(kLowerId) + "\n");
    EXPECT_EQ(hardware_id(files_with({dir.path() / "folder", huge, good})), kLowerIdentity);
    // Hashing the id directly gives the same digest as reading it from the file, so the line
    // ending never enters the hash.
    EXPECT_EQ(device_identity_of(kLowerId), kLowerIdentity);
}

// Spaces around the name are trimmed but those inside it stay. A name that is blank after trimming
// is treated like a missing file.
TEST_F(DeviceIdentityTest, TheModelComesFromTheProductNameElseLinux) {
    DeviceFiles f = files_with({});
    EXPECT_EQ(device_model_name(f), "Linux");
    f.product_name = write("product_name", "  ThinkPad X1 Carbon Gen 9 \n");
    EXPECT_EQ(device_model_name(f), "ThinkPad X1 Carbon Gen 9");
    f.product_name = write("blank", " \n");
    EXPECT_EQ(device_model_name(f), "Linux");
}

TEST_F(DeviceIdentityTest, TheSystemVersionComesFromOsRelease) {
    struct Case {
        std::string what;
        std::optional<std::string> etc;
        std::optional<std::string> usr_lib;
        std::string expected;
    };
    // PRETTY_NAME wins; without it NAME is used, followed by VERSION_ID if there is one. Keys must
    // match in full, so PRETTY_NAME_X does not count. Values may be bare or in either kind of
    // quotes, and ID alone is not taken as a name, which leaves "Linux".
    const std::vector<Case> cases = {
        {"pretty name", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         std::nullopt, "Debian GNU/Linux 12 (bookworm)"},
        {"name and version", "ID=arch\nNAME='Arch Linux'\nVERSION_ID=2024.01\n", std::nullopt, "Arch Linux 2024.01"},
        {"name only", "NAME=Gentoo\n", std::nullopt, "Gentoo"},
        {"escapes in double quotes", "PRETTY_NAME=\"My \\\"Distro\\\" 1\"\n", std::nullopt, "My \"Distro\" 1"},
        {"a key that only starts alike", "PRETTY_NAME_X=\"no\"\nNAME=Yes\n", std::nullopt, "Yes"},
        {"the second file", std::nullopt, "PRETTY_NAME=\"Fedora Linux 40\"\n", "Fedora Linux 40"},
        {"no name at all", "ID=x\n", std::nullopt, "Linux"},
        {"no file", std::nullopt, std::nullopt, "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceFiles f = files_with({});
        const auto etc = dir.path() / "os-release";
        const auto usr_lib = dir.path() / "usr-lib-os-release";
        std::filesystem::remove(etc);
        std::filesystem::remove(usr_lib);
        if (c.etc) write("os-release", *c.etc);
        if (c.usr_lib) write("usr-lib-os-release", *c.usr_lib);
        // Replaces the placeholder list from files_with. The order matters, as the second path is
        // the fallback when the first file does not exist.
        f.os_release = {etc, usr_lib};
        EXPECT_EQ(os_version_text(f), c.expected);
    }
}

}  // namespace
}  // namespace qx::account
