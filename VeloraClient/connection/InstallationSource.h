#pragma once

#include <sys/types.h>

#include <filesystem>

// Whether what an installation or removal would run as root from the application bundle can be
// trusted: nothing on the way may be changeable by anyone but the installing user and root.
namespace velora::InstallationSource {

enum class Purpose { installation, removal };

// Every folder and file the script reads from the bundle, from the bundle folder down: owned by
// `user` or root, not group- or other-writable, no symbolic link, files regular. For an
// installation the helper copy and the core must also match their signatures. Reads every byte of
// those two files: call it off the main thread.
bool isTrustworthy(const std::filesystem::path& bundleFolder, Purpose purpose, uid_t user);

}  // namespace velora::InstallationSource
