#include "qx/file_stream.hpp"

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qx/testing/temp_dir.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Whether this process's descriptor for `path` is close-on-exec; nullopt when none is open.
std::optional<bool> closed_on_exec(const fs::path& path) {
    const fs::path wanted = fs::weakly_canonical(path);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != wanted) continue;
        return (::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC) != 0;
    }
    return std::nullopt;
}

// While a file stream is open, a program this process starts would not inherit its file;
// what it writes is read back whole, and a missing file fails the stream.
TEST(FileStream, OpensItsFileCloseOnExec) {
    qx::testing::TempDir tmp;
    const fs::path file = tmp.path() / "data.bin";
    const std::string bytes("a\r\nb\0c", 6);
    {
        OutputFile out(file);
        ASSERT_TRUE(out);
        EXPECT_EQ(closed_on_exec(file), true);
        out << bytes;
        EXPECT_TRUE(out.flush());
    }
    EXPECT_EQ(closed_on_exec(file), std::nullopt);  // closed with the stream
    {
        InputFile in(file);
        ASSERT_TRUE(in);
        EXPECT_EQ(closed_on_exec(file), true);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
        in.clear();
        in.seekg(2);
        EXPECT_EQ(in.get(), '\n');
    }
    EXPECT_FALSE(InputFile(tmp.path() / "missing"));
    EXPECT_FALSE(OutputFile(tmp.path() / "no-folder" / "x"));
}

}  // namespace
}  // namespace qx
