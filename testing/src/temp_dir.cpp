/*
 * Creates a uniquely named directory and removes it with its contents on destruction.
 */
#include "qx/testing/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qx::testing {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qx-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, hence the writable buffer.
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace qx::testing
