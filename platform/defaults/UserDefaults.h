#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace velora {

// The user's settings: one property-list dictionary in a file owned by the user (0600), read once
// and rewritten whole and atomically at every change. A missing or unreadable file holds no
// values; a failed write keeps the value for this run and is not reported, as settings writes
// never fail their callers.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // The application's settings: "~/Library/Preferences/com.tesmora.mac.plist" where the table of
    // locations keeps it (the user's configuration folder) below the system root "/".
    static UserDefaults& standard();

    // Absent unless a value of that type is stored under the key; a string array only when every
    // element is a string.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    // Whatever is stored under the key, of any type.
    std::optional<plist::PlistValue> object(std::string_view key) const;

    // A stored real or integer as a double; absent for anything else.
    std::optional<double> real(std::string_view key) const;
    void set(std::string_view key, plist::PlistValue value);
    void remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

private:
    const plist::PlistValue* find(std::string_view key) const;
    void save() const;

    std::filesystem::path file_;
    mutable std::mutex lock_;
    plist::PlistDict values_;
};

}  // namespace velora
