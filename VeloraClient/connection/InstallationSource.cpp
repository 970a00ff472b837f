/*
 * Checks the owner, permissions and type of the bundle paths an installation or removal uses,
 * stopping at the first that fails. `isTrustworthy` collects the files for the purpose,
 * `isSafeChain` walks from the bundle folder down to each of them, and `isSafe` judges a single
 * path. The signature hashes come last, once the cheaper checks have passed.
 */
#include "VeloraClient/connection/InstallationSource.h"

#include <optional>
#include <vector>

#include "VeloraClient/connection/ClientResources.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/files/Files.h"

namespace velora::InstallationSource {

namespace fs = std::filesystem;

namespace {

bool isSafe(const fs::path& path, bool isFile, uid_t user) {
    std::optional<files::FileInfo> info;
    try {
        // lstat looks at a symbolic link itself, which is neither a regular file nor a directory
        // and so fails below.
        info = files::lstatIfPresent(path);
    } catch (const std::exception&) {
        return false;
    }
    if (!info) return false;
    if (info->uid != user && info->uid != 0) return false;
    // 022 covers the write bits of group and others: mode 0755 passes, 0775 leaves 020 and fails.
    if ((info->mode & 022) != 0) return false;
    return isFile ? info->isRegular() : info->isDirectory();
}

// The bundle folder, every folder below it on the way to `file`, and the file itself.
bool isSafeChain(const fs::path& bundleFolder, const fs::path& file, uid_t user) {
    // Worked out from the path text alone; a file outside the bundle folder gives a path starting
    // with `..` and is refused.
    const fs::path relative = file.lexically_relative(bundleFolder);
    if (relative.empty() || *relative.begin() == "..") return false;
    if (!isSafe(bundleFolder, false, user)) return false;
    fs::path current = bundleFolder;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        current /= *part;
        if (!isSafe(current, std::next(part) == relative.end(), user)) return false;
    }
    return true;
}

}  // namespace

bool isTrustworthy(const fs::path& bundleFolder, Purpose purpose, uid_t user) {
    const fs::path resources = bundleFolder / "Contents" / "Resources";
    std::vector<fs::path> files{resources / "install-service.sh"};
    std::optional<fs::path> core;
    // A removal needs only the script, so a bundle that lacks its core or helper copy can still
    // pass for it.
    if (purpose == Purpose::installation) {
        auto executable = ClientResources::mainExecutable(bundleFolder);
        core = ClientResources::coreURL(bundleFolder);
        if (!executable || !core) return false;
        files.push_back(*executable);
        files.push_back(*core);
        files.push_back(ClientResources::helperCopy(bundleFolder));
    }
    for (const auto& file : files) {
        if (!isSafeChain(bundleFolder, file, user)) return false;
    }
    if (purpose == Purpose::removal) return true;
    return codesign::codeDirectoryHash(ClientResources::helperCopy(bundleFolder), true) &&
           codesign::codeDirectoryHash(*core, true);
}

}  // namespace velora::InstallationSource
