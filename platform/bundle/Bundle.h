#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/plist/PlistValue.h"

namespace velora::bundle {

// An application folder laid out as "<Name>.app/Contents/{Info.plist, MacOS, Resources}".
class Bundle {
public:
    explicit Bundle(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // "Contents/Resources" inside the folder, whether it exists or not.
    std::filesystem::path resourcesFolder() const { return folder_ / "Contents" / "Resources"; }

    // The value stored under `key` in "Contents/Info.plist". The file is read on the first call
    // only; a missing, unreadable or malformed file, or one whose root is no dictionary, holds no
    // values.
    std::optional<plist::PlistValue> infoValue(std::string_view key) const;

private:
    std::filesystem::path folder_;
    mutable std::once_flag loaded_;
    mutable plist::PlistDict info_;
};

// The bundle of the running program: the "<Name>.app" folder that holds the executable in
// Contents/MacOS. A program started from elsewhere has a bundle without an information file.
std::shared_ptr<const Bundle> mainBundle();

// infoValue(key) of the main bundle.
std::optional<plist::PlistValue> infoValue(std::string_view key);

// Points the main bundle at another application folder, read afresh. For tests.
void setMainBundleFolder(std::filesystem::path folder);

}  // namespace velora::bundle
