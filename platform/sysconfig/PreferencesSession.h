#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/UniqueFd.h"
#include "platform/plist/PlistValue.h"
#include "platform/sysconfig/Service.h"

namespace velora::sysconfig {

// The system's network preferences: an ordered list of network services kept in one owner-only
// property-list file below the system root. A session reads the file, collects changes and writes
// them back whole with commit(); apply() publishes the primary service's proxies into the dynamic
// store. The preferences lock is a flock on a lock file beside the data file, because commit
// replaces the data file and a lock on the replaced file would guard nothing.
class PreferencesSession {
public:
    // The key under which apply() publishes the effective proxies.
    static constexpr const char* proxiesKey = "State:/Network/Global/Proxies";
    static constexpr const char* proxiesProtocol = "Proxies";

    // nullopt when the preferences folder cannot be made.
    static std::optional<PreferencesSession> open(const std::filesystem::path& systemRoot, std::string name);

    ~PreferencesSession() = default;
    PreferencesSession(PreferencesSession&&) noexcept = default;
    PreferencesSession& operator=(PreferencesSession&&) noexcept = default;
    PreferencesSession(const PreferencesSession&) = delete;
    PreferencesSession& operator=(const PreferencesSession&) = delete;

    // Takes the preferences lock and re-reads the file. Without wait it fails at once when another
    // session (in this or another process) holds the lock.
    bool lock(bool wait = false);
    void unlock();
    bool locked() const { return lock_.valid(); }

    // nullopt when the file cannot be read or is not a preferences document.
    std::optional<std::vector<Service>> copyAllServices() const;
    std::optional<Service> copyService(const std::string& id) const;

    // Writes the session's services to the file: atomically, owner-only. Takes the lock for the
    // write when the session does not hold it.
    bool commit();
    // Publishes the proxies of the primary service (the first enabled one) as committed.
    bool apply();

    // Setting up services (the system's network settings; tests).
    std::optional<Service> addService(const std::string& id, const std::string& name, bool enabled);
    bool removeService(const std::string& id);

    const std::string& name() const { return name_; }
    const std::filesystem::path& dataFile() const { return dataFile_; }
    const std::filesystem::path& lockFile() const { return lockFile_; }

private:
    friend class Service;
    friend class Protocol;

    PreferencesSession(std::filesystem::path systemRoot, std::string name);
    void load();
    plist::PlistDict* serviceAt(std::size_t index);
    const plist::PlistDict* serviceAt(std::size_t index) const;

    std::filesystem::path systemRoot_;
    std::string name_;
    std::filesystem::path dataFile_;
    std::filesystem::path lockFile_;
    files::UniqueFd lock_;
    std::optional<plist::PlistArray> services_;  // nullopt: the file is unreadable or malformed
};

}  // namespace velora::sysconfig
