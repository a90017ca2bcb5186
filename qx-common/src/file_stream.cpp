/*
 * File streams over descriptors opened close-on-exec, so that a program started by exec does not
 * inherit them. A failed open leaves failbit set.
 */
#include "qx/file_stream.hpp"

#include <fcntl.h>

namespace qx {
namespace {

std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> open_buffer(const std::filesystem::path& path, int flags,
                                                            std::ios::openmode mode) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode | std::ios::binary);  // closes fd
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path)
    : std::istream(nullptr), buf_(open_buffer(path, O_RDONLY, std::ios::in)) {
    // The base is built before buf_ and so starts with a null buffer and badbit set; rdbuf()
    // attaches the buffer and clears that state.
    if (buf_) rdbuf(buf_.get());
    else setstate(std::ios::failbit);
}

OutputFile::OutputFile(const std::filesystem::path& path)
    : std::ostream(nullptr), buf_(open_buffer(path, O_WRONLY | O_CREAT | O_TRUNC, std::ios::out)) {
    if (buf_) rdbuf(buf_.get());
    else setstate(std::ios::failbit);
}

}  // namespace qx
