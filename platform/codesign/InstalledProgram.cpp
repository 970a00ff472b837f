#include "platform/codesign/InstalledProgram.h"

#include <fcntl.h>

#include <system_error>

#include "platform/codesign/CodeDirectory.h"
#include "platform/files/Files.h"

namespace velora::codesign {

std::optional<UniqueFd> openInstalledProgram(const std::filesystem::path& folder, const std::filesystem::path& name,
                                             const Requirement& requirement) {
    try {
        const auto folderInfo = files::lstat(folder);
        if (!folderInfo.isDirectory() || !folderInfo.isRootOwnedAndProtected()) return std::nullopt;
        auto program = files::open(folder / name, O_RDONLY);  // never through a link
        const auto programInfo = files::fstat(program.get());
        if (!programInfo.isRegular() || !programInfo.isRootOwnedAndProtected()) return std::nullopt;
        if (!satisfies(program.get(), requirement)) return std::nullopt;
        return program;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace velora::codesign
