#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktopproxy/ProxyServices.h"
#include "platform/desktopproxy/ProxyStoreKind.h"
#include "platform/plist/PlistValue.h"
#include "platform/syslog/Logger.h"
#include "runtime/Clock.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"
#include "runtime/UniqueFd.h"

namespace velora {

// Points the HTTP, HTTPS and SOCKS proxies of every network service (each desktop proxy store of the
// allowed user) at the core's loopback port while a proxy-mode core runs, and puts the user's
// settings back afterwards. What is about to be changed is journaled in the helper's state folder
// before any setting is written, so settings left behind by a crash are put back at the next start.
// All calls run on the core manager's queue; the recovery at start-up is the queue's first job.
class SystemProxy : public std::enable_shared_from_this<SystemProxy> {
public:
    // Every failure that is not an error of the file system or of property-list reading.
    class Failure : public std::exception {
    public:
        enum class Case { preferences };
        Case value = Case::preferences;
        const char* what() const noexcept override { return "system proxy preferences failure"; }
    };

    // A pass in which a call failed for want of a descriptor (its own error said so): nothing it
    // reached is lost (records and journal keep what was done), and the same pass may simply run
    // again later.
    class OutOfDescriptors : public std::exception {
    public:
        const char* what() const noexcept override { return "system proxy pass deferred: no descriptor"; }
    };

    struct Settings {
        std::filesystem::path systemRoot = "/";
        Duration reapplyInterval = std::chrono::seconds(2);
        std::shared_ptr<syslog::LogSink> logSink = syslog::systemLog();
        // The stores to switch; none means there is nothing to configure.
        std::shared_ptr<const desktopproxy::ProxyServices> services;
        // Which kind of store a service id is; an id without one (nullptr) is never switched.
        std::function<const desktopproxy::ProxyStoreKind*(const std::string&)> storeOf =
            desktopproxy::ProxyStoreKind::named;
    };

    static constexpr const char* journalName = "proxy-state.plist";
    // The preferences lock: a file in the helper's run folder, locked without waiting.
    static constexpr const char* lockName = "proxy-preferences.lock";
    static constexpr std::int64_t lowestPort = 1024;
    static constexpr std::int64_t highestPort = 65535;

    // The re-apply timer refers to the object weakly, so it lives in a shared pointer. Touches
    // nothing.
    static std::shared_ptr<SystemProxy> create(Settings settings);

    // Puts back what an earlier run left applied. A journal that is not a well-formed journal, or
    // not a regular file, is moved aside (owner-only, timestamped) and logged; transient failures
    // are thrown and leave it. Temporary files of an interrupted journal write are removed first.
    void recover();
    // Port check, recovery, first pass, then a re-apply pass on `queue` every interval; a failing
    // pass calls onFailure on the queue and the timer keeps running. A pass that fails for lack of
    // descriptors is not a failure: it is logged once and runs again at the next tick. A switch that
    // ended without an answer fails its pass all the same.
    void install(std::int64_t port, SerialQueue& queue, std::function<void()> onFailure);
    // Stops the timer, then puts back every recorded service and deletes the journal. Throws
    // OutOfDescriptors when a call of it could not make a descriptor.
    void restore();

    // Drops what a failed recovery read while its journal stays for the next recovery, so the
    // records are only ever those of a running install.
    void forgetRecords() {
        records_.clear();
        journalBehind_ = false;
    }

    const std::filesystem::path& journal() const { return journal_; }
    std::filesystem::path lockFile() const;
    bool hasRecords() const { return !records_.empty(); }
    std::optional<std::int64_t> port() const { return port_; }

private:
    // A store's own values before the switch and as switched; only the keys not yet put back.
    struct Record {
        plist::PlistDict before;
        plist::PlistDict applied;
        // A write to the store has not answered, or ended without telling what it wrote: it may land
        // later.
        bool unsure = false;

        bool operator==(const Record&) const = default;
    };

    explicit SystemProxy(Settings settings);

    // Takes the preferences lock for one pass; released when the descriptor goes.
    UniqueFd preferences() const;
    void applyToNewServices();
    enum class Pass { apply, restore };
    // Runs one pass; a call in it that failed for want of a descriptor makes it OutOfDescriptors,
    // logged once until a pass of its kind succeeds.
    template <class Run>
    void guarded(Pass kind, Run run);
    // Puts back each store on its own; the records and journal keep what is left, and any store
    // left fails the restore.
    void restoreRecords();
    // What is left of the record once its store is put back: nullopt when all of it is back.
    std::optional<Record> restoreRecord(const std::string& id, const Record& record) const;
    void saveJournal(const std::map<std::string, Record>& records) const;
    const desktopproxy::ProxyStoreKind& storeOf(const std::string& id) const;
    // The journal's records, or nullopt when it is not a well-formed journal. Records of earlier
    // builds hold proxies dictionaries: they are read as the store's values those stand for.
    std::optional<std::map<std::string, Record>> parseJournal(const plist::PlistValue& root) const;
    void moveJournalAside();
    void removeJournalTemporaries() const;

    Settings settings_;
    syslog::Logger startupLog_;
    syslog::Logger proxyLog_;
    std::array<bool, 2> shortageLogged_{};
    std::filesystem::path journal_;
    std::filesystem::path journalFolder_;
    std::map<std::string, Record> records_;
    // The journal lacks what the records hold: a save of them failed, to be made again.
    bool journalBehind_ = false;
    ScopedTimer timer_;
    std::optional<std::int64_t> port_;
};

}  // namespace velora
