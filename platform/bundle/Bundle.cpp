/*
 * Reads values from an application folder's Info.plist and keeps one process-wide bundle for the
 * running program. Each Bundle loads its file lazily, on the first lookup, and answers later ones
 * from memory. The main bundle sits in a mutex-guarded slot, filled on first use or replaced by
 * setMainBundleFolder.
 */
#include "platform/bundle/Bundle.h"

#include <system_error>

#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"

namespace velora::bundle {

namespace {

// An information file is a few kilobytes; anything far larger is not one.
constexpr std::size_t maxInfoBytes = 1024 * 1024;

// "/opt/A.app/Contents/MacOS/a" loses three components and gives "/opt/A.app".
std::filesystem::path folderOfRunningProgram() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // <Name>.app/Contents/MacOS/<executable>
    return executable.parent_path().parent_path().parent_path();
}

struct MainBundle {
    std::mutex mutex;
    std::shared_ptr<const Bundle> bundle;
};

MainBundle& mainBundleSlot() {
    static MainBundle slot;
    return slot;
}

}  // namespace

Bundle::Bundle(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<plist::PlistValue> Bundle::infoValue(std::string_view key) const {
    // Exceptions are caught inside the callable because one that escaped would leave the flag
    // unset, and the next lookup would read the file again.
    std::call_once(loaded_, [this] {
        try {
            const Bytes bytes = files::readAll(folder_ / "Contents" / "Info.plist", maxInfoBytes);
            plist::PlistValue root = plist::parse(bytes, maxInfoBytes);
            if (auto* dictionary = root.as<plist::PlistDict>()) info_ = std::move(*dictionary);
        } catch (const std::exception&) {
            // No information file, or not one we can read: the bundle has no values.
        }
    });
    const auto found = info_.find(std::string(key));
    if (found == info_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<const Bundle> mainBundle() {
    auto& slot = mainBundleSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.bundle) slot.bundle = std::make_shared<const Bundle>(folderOfRunningProgram());
    return slot.bundle;
}

std::optional<plist::PlistValue> infoValue(std::string_view key) {
    return mainBundle()->infoValue(key);
}

void setMainBundleFolder(std::filesystem::path folder) {
    auto& slot = mainBundleSlot();
    std::lock_guard lock(slot.mutex);
    // A new object is needed for a fresh read, as a once_flag cannot be reset. Callers holding the
    // old pointer keep the old bundle alive.
    slot.bundle = std::make_shared<const Bundle>(std::move(folder));
}

}  // namespace velora::bundle
