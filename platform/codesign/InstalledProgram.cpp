/*
 * Decides whether an installed program may be used, by testing its folder by path and the program
 * by descriptor. Both entry points share these two tests and differ in who opens the file.
 */
#include "platform/codesign/InstalledProgram.h"

#include <fcntl.h>

#include <system_error>

#include "platform/codesign/CodeDirectory.h"
#include "platform/files/Files.h"

namespace velora::codesign {

namespace {

bool isProtectedFolder(const std::filesystem::path& folder) {
    // Uses lstat so that a symbolic link is seen as itself and refused as no directory.
    const auto info = files::lstat(folder);
    return info.isDirectory() && info.isRootOwnedAndProtected();
}

bool isProtectedProgram(int program, const Requirement& requirement) {
    const auto info = files::fstat(program);
    // The signature comes last because it may hash the whole file, which wrong ownership or type
    // makes pointless.
    return info.isRegular() && info.isRootOwnedAndProtected() && satisfies(program, requirement);
}

}  // namespace

std::optional<UniqueFd> openInstalledProgram(const std::filesystem::path& folder, const std::filesystem::path& name,
                                             const Requirement& requirement) {
    try {
        if (!isProtectedFolder(folder)) return std::nullopt;
        auto program = files::open(folder / name, O_RDONLY);  // never through a link
        if (!isProtectedProgram(program.get(), requirement)) return std::nullopt;
        return program;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

bool isInstalledProgram(const std::filesystem::path& folder, int program, const Requirement& requirement) {
    try {
        return isProtectedFolder(folder) && isProtectedProgram(program, requirement);
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace velora::codesign
