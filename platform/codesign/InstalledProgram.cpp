#include "platform/codesign/InstalledProgram.h"

#include <fcntl.h>

#include <system_error>

#include "platform/codesign/CodeDirectory.h"
#include "platform/files/Files.h"

namespace velora::codesign {

bool installedProgramSatisfies(const std::filesystem::path& folder, const std::filesystem::path& name,
                               const Requirement& requirement) {
    try {
        const auto folderInfo = files::lstat(folder);
        if (!folderInfo.isDirectory() || !folderInfo.isRootOwnedAndProtected()) return false;
        const auto program = files::open(folder / name, O_RDONLY);  // never through a link
        const auto programInfo = files::fstat(program.get());
        if (!programInfo.isRegular() || !programInfo.isRootOwnedAndProtected()) return false;
        const auto hash = codeDirectoryHash(program.get(), true);
        return hash && requirement.isSatisfiedBy(*hash);
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace velora::codesign
