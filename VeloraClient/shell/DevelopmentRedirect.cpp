/*
 * Decides whether this launch should open the packaged bundle instead of running in place.
 * `target` first rules out launches by arguments and folder, then examines the bundle's levels
 * through `check` and gives up at the first that fails.
 */
#include "VeloraClient/shell/DevelopmentRedirect.h"

namespace velora::DevelopmentRedirect {

std::optional<struct stat> lstatPath(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

std::optional<std::filesystem::path> target(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& mainBundleFolder,
                                            const std::filesystem::path& sourceRoot, uid_t user,
                                            const FileCheck& check) {
    if (arguments.size() != 1 || sourceRoot.empty()) return std::nullopt;
    // The packaged application itself stops here, so a handed-over launch does not hand over
    // again.
    if (mainBundleFolder.extension() == ".app") return std::nullopt;
    const std::filesystem::path bundle = sourceRoot / "dist" / "Tesmora.app";
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / "VeloraClient";
    for (const auto& path : {bundle, bundle / "Contents", bundle / "Contents" / "MacOS", executable}) {
        const auto status = check(path);
        if (!status || S_ISLNK(status->st_mode)) return std::nullopt;
        if (status->st_uid != user && status->st_uid != 0) return std::nullopt;
        // 022 masks the group and other write bits: 0755 passes, while 0775 leaves 020 and is
        // refused.
        if ((status->st_mode & 022) != 0) return std::nullopt;
        if (path == executable ? !S_ISREG(status->st_mode) : !S_ISDIR(status->st_mode)) return std::nullopt;
    }
    return bundle;
}

}  // namespace velora::DevelopmentRedirect
