#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/files/UniqueFd.h"
#include "platform/plist/PlistValue.h"

namespace velora::sysconfig {

// One writer's session of the dynamic store. With session keys, every key it sets stays locked by
// this object and is removed when the object goes away; the lock also lapses when the process dies.
class StoreSession {
public:
    StoreSession(std::filesystem::path folder, std::filesystem::path sessionFolder, std::string name,
                 bool useSessionKeys);
    ~StoreSession();
    StoreSession(StoreSession&&) noexcept = default;
    StoreSession& operator=(StoreSession&&) noexcept;
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;

    bool setValue(const std::string& key, const plist::PlistValue& value);
    bool removeValue(const std::string& key);

    const std::string& name() const { return name_; }

private:
    bool setSessionValue(const std::string& fileName, const plist::PlistValue& value);
    void removeAllSessionKeys();

    std::filesystem::path folder_;
    std::filesystem::path sessionFolder_;
    std::string name_;
    bool useSessionKeys_ = false;
    std::map<std::string, files::UniqueFd> held_;  // file name -> the locked file
};

}  // namespace velora::sysconfig
