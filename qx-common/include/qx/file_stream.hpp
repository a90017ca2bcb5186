#pragma once

// Files read and written through the standard streams, opened close-on-exec: std::ifstream
// and std::ofstream open theirs without it, so a program another thread starts while one
// is open would inherit the file.
//
//     qx::InputFile in(path);     // as std::ifstream in(path, std::ios::binary)
//     if (!in) return fail();
//     qx::OutputFile out(part);   // as std::ofstream out(part, std::ios::binary | std::ios::trunc)

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

namespace qx {

// Reads `path` (binary: no translation); failed (`!in`) when it cannot be opened.
class InputFile : public std::istream {
public:
    explicit InputFile(const std::filesystem::path& path);

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

// Writes `path`, created (0666 less the umask) or truncated; failed when it cannot be opened.
class OutputFile : public std::ostream {
public:
    explicit OutputFile(const std::filesystem::path& path);

private:
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
};

}  // namespace qx
