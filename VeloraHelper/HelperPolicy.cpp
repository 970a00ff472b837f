/*
 * Turns the policy file into a HelperPolicy in two stages: load checks who owns the folder and the
 * file and reads the bytes, parse decodes them and checks the values. Each stage gives up at its
 * first failure, so a caller gets a whole policy or none.
 */
#include "VeloraHelper/HelperPolicy.h"

#include "VeloraHelper/HelperPaths.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"

#include <fcntl.h>

#include <cstdint>
#include <exception>

namespace velora {

std::optional<HelperPolicy> HelperPolicy::load(const std::filesystem::path& systemRoot) {
    HelperPaths paths(systemRoot);
    try {
        auto folder = files::lstat(paths.helperFolder());
        if (!folder.isDirectory() || !folder.isRootOwnedAndProtected()) return std::nullopt;
        // One descriptor is checked and read, so the file checked is the file read.
        auto file = files::open(paths.policyFile(), O_RDONLY);
        auto info = files::fstat(file.get());
        if (!info.isRegular() || !info.isRootOwnedAndProtected()) return std::nullopt;
        return parse(files::readAll(file.get(), maximumFileBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<HelperPolicy> HelperPolicy::parse(ByteView contents) {
    plist::PlistValue root;
    try {
        root = plist::parse(contents);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto* dictionary = root.as<plist::PlistDict>();
    if (!dictionary) return std::nullopt;
    // Null both for a missing key and for a value that is not a string. The pointer leads into
    // `root`, so the text must be copied before `root` goes.
    auto text = [&](const char* key) -> const std::string* {
        auto found = dictionary->find(key);
        return found == dictionary->end() ? nullptr : found->second.as<std::string>();
    };
    const std::string* client = text("ClientRequirement");
    if (!client) return std::nullopt;
    const std::string* core = text("CoreRequirement");
    if (!core) return std::nullopt;
    auto uid = dictionary->find("AllowedUID");
    if (uid == dictionary->end()) return std::nullopt;
    const std::int64_t* number = uid->second.as<std::int64_t>();
    // The range is checked on the 64-bit number, before the cast: 4294967295 still fits the 32-bit
    // uid_t, while 4294967296 would wrap to 0, which is root.
    if (!number || *number < 1 || *number > 4294967295LL) return std::nullopt;
    return HelperPolicy{*client, *core, static_cast<uid_t>(*number), codesign::Requirement::parse(*client),
                        codesign::Requirement::parse(*core)};
}

}  // namespace velora
