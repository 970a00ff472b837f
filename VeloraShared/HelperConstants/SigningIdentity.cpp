/*
 * Turns the code directory hash of an executable into requirement text, and reports the lack of a
 * hash as SigningError, whatever the cause.
 */
#include "VeloraShared/HelperConstants/SigningIdentity.h"

#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"

namespace velora::SigningIdentity {

std::string requirement(const std::filesystem::path& path, bool validate) {
    auto hash = codesign::codeDirectoryHash(path, validate);
    if (!hash) throw SigningError();
    return codesign::Requirement(std::move(*hash)).text();
}

}  // namespace velora::SigningIdentity
