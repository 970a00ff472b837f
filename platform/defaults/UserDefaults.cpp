/*
 * Keeps settings in memory as one dictionary and mirrors changes to a property-list file. The
 * constructor loads the file; afterwards reads are served from memory under the lock and hand out
 * copies, so no caller keeps a pointer into the dictionary. A change updates the dictionary and
 * writes the file under that same lock, so the file follows the order of the changes. Separate
 * instances on one path do not see each other's later changes.
 */
#include "platform/defaults/UserDefaults.h"

#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"

namespace velora {
namespace {

constexpr std::size_t maximumFileBytes = 4 * 1024 * 1024;

// A read or parse that throws and a root that is not a dictionary end alike in an empty
// dictionary, so constructing the settings does not fail over the file's content.
plist::PlistDict load(const std::filesystem::path& file) {
    try {
        plist::PlistValue root = plist::parse(files::readAll(file, maximumFileBytes), maximumFileBytes);
        if (auto* values = root.as<plist::PlistDict>()) return std::move(*values);
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace

// load reads the member file_, not the moved-from parameter; this works because file_ is declared,
// and so initialised, before values_.
UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)), values_(load(file_)) {}

UserDefaults& UserDefaults::standard() {
    // Never destroyed: settings may still be read while the process exits.
    static UserDefaults* const shared =
        new UserDefaults(files::resolve("/", "~/Library/Preferences/com.tesmora.mac.plist"));
    return *shared;
}

// The caller must hold lock_ and copy what it needs before releasing it: a later change may free
// the value. Locking here as well would deadlock, as std::mutex is not recursive.
const plist::PlistValue* UserDefaults::find(std::string_view key) const {
    const auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const std::lock_guard guard(lock_);
    const auto* value = find(key);
    const auto* text = value ? value->as<std::string>() : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
    const std::lock_guard guard(lock_);
    const auto* value = find(key);
    const auto* array = value ? value->as<plist::PlistArray>() : nullptr;
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : *array) {
        const auto* text = element.as<std::string>();
        // One element of another type rejects the whole array: ["a", 1] gives nullopt, not ["a"].
        // An empty array gives an empty vector.
        if (text == nullptr) return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const std::lock_guard guard(lock_);
    const auto* value = find(key);
    const auto* flag = value ? value->as<bool>() : nullptr;
    return flag ? std::optional<bool>(*flag) : std::nullopt;
}

std::optional<plist::PlistValue> UserDefaults::object(std::string_view key) const {
    const std::lock_guard guard(lock_);
    const auto* value = find(key);
    return value ? std::optional<plist::PlistValue>(*value) : std::nullopt;
}

std::optional<double> UserDefaults::real(std::string_view key) const {
    const std::lock_guard guard(lock_);
    const auto* value = find(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* number = value->as<double>()) return *number;
    // A stored 7 reads as 7.0; integers beyond 2^53 may be rounded.
    if (const auto* number = value->as<std::int64_t>()) return static_cast<double>(*number);
    return std::nullopt;
}

void UserDefaults::set(std::string_view key, plist::PlistValue value) {
    const std::lock_guard guard(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
    // Still under the lock, so no other thread can alter the dictionary while it is being written
    // out.
    save();
}

void UserDefaults::remove(std::string_view key) {
    const std::lock_guard guard(lock_);
    // Erasing an absent key does nothing, but the file is rewritten all the same.
    values_.erase(std::string(key));
    save();
}

// Expects lock_ to be held, as it reads the whole of values_.
void UserDefaults::save() const {
    try {
        // The folder comes first, since the file cannot be created in one that does not exist yet.
        files::mkdir(file_.parent_path(), files::ownerOnlyFolderMode, true);
        files::writeAtomic(file_, plist::toBinary(plist::PlistValue(values_)), files::ownerOnlyFileMode);
    } catch (const std::exception&) {
    }
}

}  // namespace velora
