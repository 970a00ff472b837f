#include "VeloraHelper/CoreExecutable.h"

#include "VeloraHelper/HelperPaths.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/files/Files.h"

#include <fcntl.h>

#include <exception>

namespace velora {

std::optional<files::UniqueFd> openVerifiedCore(const HelperPaths& paths, const std::string& requirement) {
    try {
        auto folder = files::lstat(paths.helperFolder());
        if (!folder.isDirectory() || !folder.isRootOwnedAndProtected()) return std::nullopt;
        auto entry = files::lstat(paths.core());
        if (!entry.isRegular() || !entry.isRootOwnedAndProtected()) return std::nullopt;

        auto core = files::open(paths.core(), O_RDONLY);
        auto opened = files::fstat(core.get());
        if (!opened.isRegular() || !opened.isRootOwnedAndProtected()) return std::nullopt;

        auto hash = codesign::codeDirectoryHash(core.get(), true);
        if (!hash || codesign::Requirement(*hash).text() != requirement) return std::nullopt;
        return core;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velora
