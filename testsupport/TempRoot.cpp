/*
 * Makes a folder of its own with mkdtemp, which gives it mode 0700, and then opens it to other
 * users; errors in removing it are dropped, as a destructor should not throw.
 */
#include "testsupport/TempRoot.h"

#include "platform/files/Files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace velora::testing {

TempRoot::TempRoot() {
    std::string pattern = "/tmp/vr-XXXXXX";
    // Writes the chosen name over the X's, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
}

TempRoot::~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TempRoot::resolve(std::string_view absolute) const {
    return files::resolve(root_, absolute);
}

}  // namespace velora::testing
