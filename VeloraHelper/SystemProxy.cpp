#include "VeloraHelper/SystemProxy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/ProxyStoreSnapshot.h"
#include "VeloraHelper/RunRoot.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"

namespace velora {
namespace {

using plist::PlistDict;
using plist::PlistValue;

constexpr std::size_t maximumJournalBytes = 16 * 1024 * 1024;
// Marks a record that holds the store's own values; records without it are an earlier build's.
constexpr const char* formatKey = "format";
constexpr std::int64_t storeValuesFormat = 2;
// Marks a record whose switch has had no answer: it may land after the store was read.
constexpr const char* unsureKey = "unsure";

using desktopproxy::DescriptorShortage;

// The entries of `values` under `keys`.
PlistDict only(const PlistDict& values, const std::vector<std::string>& keys) {
    PlistDict part;
    for (const auto& key : keys) {
        if (auto found = values.find(key); found != values.end()) part.insert(*found);
    }
    return part;
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

std::shared_ptr<SystemProxy> SystemProxy::create(Settings settings) {
    return std::shared_ptr<SystemProxy>(new SystemProxy(std::move(settings)));
}

SystemProxy::SystemProxy(Settings settings)
    : settings_(std::move(settings)),
      startupLog_("com.tesmora.mac", "CoreStartup", settings_.logSink),
      proxyLog_("com.tesmora.mac", "SystemProxy", settings_.logSink),
      journal_(HelperPaths(settings_.systemRoot).journal()),
      journalFolder_(journal_.parent_path()) {}

std::filesystem::path SystemProxy::lockFile() const {
    return HelperPaths(settings_.systemRoot).runRoot() / lockName;
}

UniqueFd SystemProxy::preferences() const {
    // The lock is taken without waiting: whoever else edits the proxy settings wins, and this pass
    // fails instead of stalling the manager's queue.
    if (!settings_.services) throw Failure();
    // The lock is opened through the run folder's descriptor, held meanwhile: each of the two opens
    // may run short of a descriptor on its own.
    const auto runRoot = RunRoot::openChecked(lockFile().parent_path());
    if (!runRoot) throw Failure();
    UniqueFd lock;
    try {
        lock = runRoot->openFile(lockName, O_RDWR | O_CREAT, files::ownerOnlyFileMode);
    } catch (const std::system_error& error) {
        if (DescriptorShortage::caused(error)) throw DescriptorShortage();
        throw Failure();
    }
    int result;
    do {
        result = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw Failure();
    return lock;
}

void SystemProxy::applyToNewServices() {
    if (!port_) return;
    auto lock = preferences();  // released when it goes away, on every path
    const auto& services = *settings_.services;
    if (journalBehind_) {
        saveJournal(records_);
        journalBehind_ = false;
    }

    // Which stores are there is known without a child process, so a pass that finds nothing new
    // starts none.
    std::vector<std::string> fresh;
    for (auto& id : services.present()) {
        if (!records_.contains(id)) fresh.push_back(std::move(id));
    }
    if (fresh.empty()) {
        if (!records_.empty()) return;
        throw Failure();
    }

    // New records join only once the journal holds them, so a pass that fails before that leaves
    // their services to the next pass. Each switch is journaled unsure until its write has answered:
    // a write may land after the restore that follows has read the store, also after the helper's
    // end (cut off, killed) while it ran, and a restore writes every switched key of an unsure
    // record back, after it.
    auto records = records_;
    std::vector<std::pair<std::string, desktopproxy::StoreChange>> changes;
    for (const auto& id : fresh) {
        const auto& store = storeOf(id);
        auto before = services.read(id);
        if (!before) throw Failure();
        PlistDict applied = ProxyStoreSnapshot::applying(store, *before, *port_);
        auto change = ProxyStoreSnapshot::change(store, *before, applied);
        const bool unsure = !change.empty();
        changes.emplace_back(id, std::move(change));
        records[id] = Record{std::move(*before), std::move(applied), unsure};
    }

    saveJournal(records);
    records_ = std::move(records);
    journalBehind_ = false;
    for (auto next = changes.begin(); next != changes.end(); ++next) {
        const auto& [id, change] = *next;
        if (change.empty()) continue;
        std::optional<std::vector<std::string>> unwritten;
        try {
            unwritten = services.write(id, change.toPlist());
        } catch (const std::exception& error) {
            // Neither this write nor those after it ran: their services are new again to the next
            // pass. The journal may keep them meanwhile, as a store not switched is left as it is.
            if (DescriptorShortage::caused(error))
                for (auto unrun = next; unrun != changes.end(); ++unrun) records_.erase(unrun->first);
            throw;
        }
        // Without an answer the mark stays, as the journal has it: the pass fails, and the restore
        // follows.
        if (!unwritten) throw Failure();
        records_[id].unsure = false;
        journalBehind_ = true;
        if (!unwritten->empty()) throw Failure();
    }
    if (!journalBehind_) return;
    try {
        saveJournal(records_);
        journalBehind_ = false;
    } catch (const std::exception& error) {
        // A mark the journal keeps a while longer costs a restore only a few writes of the values
        // from before: the next pass or the restore saves it.
        if (!DescriptorShortage::caused(error)) throw;
    }
}

const desktopproxy::ProxyStoreKind& SystemProxy::storeOf(const std::string& id) const {
    const auto* store = settings_.storeOf ? settings_.storeOf(id) : nullptr;
    if (!store) throw Failure();
    return *store;
}

void SystemProxy::saveJournal(const std::map<std::string, Record>& records) const {
    PlistDict root;
    for (const auto& [id, record] : records) {
        PlistDict entry;
        entry["before"] = record.before;
        entry["applied"] = record.applied;
        entry[formatKey] = storeValuesFormat;
        if (record.unsure) entry[unsureKey] = true;
        root[id] = std::move(entry);
    }
    Bytes bytes = plist::toBinary(root);
    // Never a journal that recovery could not read.
    if (bytes.size() > maximumJournalBytes) throw Failure();
    // Written aside and renamed into place, owner-only from the first byte.
    files::writeAtomic(journal_, bytes, files::ownerOnlyFileMode);
}

void SystemProxy::install(std::int64_t port, SerialQueue& queue, std::function<void()> onFailure) {
    if (port < lowestPort || port > highestPort) throw Failure();
    recover();
    port_ = port;
    try {
        guarded(Pass::apply, [this] { applyToNewServices(); });
    } catch (...) {
        try {
            restore();
        } catch (...) {
            // The apply's error is the one reported; a journal left behind is retried at next start.
        }
        throw;
    }
    std::weak_ptr<SystemProxy> weak = weak_from_this();
    timer_ =
        queue.every(settings_.reapplyInterval, settings_.reapplyInterval, [weak, onFailure = std::move(onFailure)] {
            auto self = weak.lock();
            if (!self) return;
            try {
                self->guarded(Pass::apply, [&] { self->applyToNewServices(); });
            } catch (const OutOfDescriptors&) {
                // Nothing is wrong with the settings: the next tick tries again.
            } catch (...) {
                if (onFailure) onFailure();
            }
        });
}

template <class Run>
void SystemProxy::guarded(Pass kind, Run run) {
    bool& logged = shortageLogged_[static_cast<std::size_t>(kind)];
    try {
        run();
        logged = false;
    } catch (const std::exception& error) {
        // Only the failing call's own error tells: whatever is free by now was perhaps freed since.
        if (!DescriptorShortage::caused(error)) throw;
        if (!logged)
            proxyLog_.error(std::string(kind == Pass::apply ? "pass" : "restore") +
                            " deferred: no file descriptor available");
        logged = true;
        throw OutOfDescriptors();
    }
}

void SystemProxy::restore() {
    timer_.cancel();
    timer_ = ScopedTimer();
    port_.reset();
    if (records_.empty()) return;
    guarded(Pass::restore, [this] { restoreRecords(); });
}

void SystemProxy::restoreRecords() {
    auto lock = preferences();
    // Each store on its own: one that cannot be reached keeps no other on the core's port.
    std::map<std::string, Record> left;
    for (const auto& [id, record] : records_) {
        try {
            if (auto rest = restoreRecord(id, record)) left[id] = std::move(*rest);
        } catch (const std::exception& error) {
            if (DescriptorShortage::caused(error)) throw;  // the whole pass waits, the others with it
            left[id] = record;
        }
    }
    if (left.empty()) {
        files::unlink(journal_);
        records_.clear();
        journalBehind_ = false;
        return;
    }
    if (left != records_ || journalBehind_) {
        saveJournal(left);
        records_ = std::move(left);
        journalBehind_ = false;
    }
    std::string ids;
    for (const auto& [id, record] : records_) ids += (ids.empty() ? "" : ", ") + id;
    proxyLog_.error("the proxy settings of " + ids + " could not all be put back; the journal keeps what is left");
    throw Failure();
}

std::optional<SystemProxy::Record> SystemProxy::restoreRecord(const std::string& id, const Record& record) const {
    const auto& store = storeOf(id);
    const auto& services = *settings_.services;
    // Only the keys the switch changed are read and put back: another key may have grown since to
    // more than one answer holds (an ignore-hosts list set while connected), and is the user's.
    const auto switched = ProxyStoreSnapshot::change(store, record.before, record.applied).keys();
    if (switched.empty()) return std::nullopt;
    const PlistDict before = only(record.before, switched);
    const PlistDict applied = only(record.applied, switched);
    // Every store is read, also one that looks gone from here: only the user can tell a removed
    // file from a home that cannot be seen now. A removed one reads empty, so none of its keys
    // is still as applied and nothing is written.
    auto current = services.readKeys(id, switched);
    if (!current) return record;
    PlistDict restored = ProxyStoreSnapshot::restoring(store, *current, before, applied);
    auto change = ProxyStoreSnapshot::change(store, *current, restored);
    if (record.unsure) {
        // The switch may land after this read, which then shows the values from before: each
        // switched key that reads so is written as before all the same, to land after it.
        const auto differing = ProxyStoreSnapshot::change(store, *current, before).keys();
        const auto touched = change.keys();
        for (const auto& key : switched) {
            if (std::find(differing.begin(), differing.end(), key) != differing.end() ||
                std::find(touched.begin(), touched.end(), key) != touched.end())
                continue;
            if (auto value = before.find(key); value != before.end())
                change.set.insert(*value);
            else
                change.reset.push_back(key);
        }
    }
    if (change.empty()) return std::nullopt;
    auto unwritten = services.write(id, change.toPlist());
    if (!unwritten) return Record{before, applied, true};
    if (unwritten->empty()) return std::nullopt;
    proxyLog_.error(id + " refused to take back some of its values; they stay in the journal");
    return Record{only(before, *unwritten), only(applied, *unwritten), record.unsure};
}

std::optional<std::map<std::string, SystemProxy::Record>> SystemProxy::parseJournal(const PlistValue& root) const {
    const auto* entries = root.as<PlistDict>();
    if (entries == nullptr) return std::nullopt;
    std::map<std::string, Record> records;
    for (const auto& [id, value] : *entries) {
        const auto* entry = value.as<PlistDict>();
        if (entry == nullptr) return std::nullopt;
        auto before = entry->find("before");
        auto applied = entry->find("applied");
        if (before == entry->end() || applied == entry->end()) return std::nullopt;
        const auto* beforeDict = before->second.as<PlistDict>();
        const auto* appliedDict = applied->second.as<PlistDict>();
        if (beforeDict == nullptr || appliedDict == nullptr) return std::nullopt;
        auto format = entry->find(formatKey);
        if (format != entry->end() && format->second == PlistValue(storeValuesFormat)) {
            auto unsure = entry->find(unsureKey);
            if (unsure != entry->end() && !unsure->second.is<bool>()) return std::nullopt;
            records[id] = Record{*beforeDict, *appliedDict, unsure != entry->end() && *unsure->second.as<bool>()};
            continue;
        }
        if (format != entry->end()) return std::nullopt;
        const auto* store = settings_.storeOf ? settings_.storeOf(id) : nullptr;
        if (!store) return std::nullopt;
        records[id] = Record{store->valuesOfProxies(*beforeDict), store->valuesOfProxies(*appliedDict)};
    }
    return records;
}

void SystemProxy::removeJournalTemporaries() const {
    // What a crash in the middle of a journal write leaves: ".proxy-state.plist.XXXXXX".
    const std::string prefix = "." + std::string(journalName) + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(journalFolder_, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_regular_file(error) &&
            !entry.is_symlink(error)) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

void SystemProxy::recover() {
    removeJournalTemporaries();
    if (!files::isPresent(journal_)) return;
    // Opened without blocking and without following a link, and checked before it is read: a FIFO
    // at the journal's name would otherwise hang start-up, and anything but a regular file can never
    // be a journal.
    UniqueFd journal;
    try {
        journal = files::open(journal_, O_RDONLY | O_NONBLOCK);
    } catch (const std::system_error& error) {
        if (error.code().value() != ELOOP) throw;  // a read error is transient: thrown
    }
    if (!journal || !files::fstat(journal.get()).isRegular()) {
        moveJournalAside();
        return;
    }
    Bytes bytes = files::readAll(journal.get(), maximumJournalBytes);

    std::optional<std::map<std::string, Record>> records;
    try {
        records = parseJournal(plist::parse(bytes, maximumJournalBytes));
    } catch (const plist::ParseError&) {
        records.reset();
    }
    if (!records) {
        // Retrying could never succeed, and the daemon would never serve again.
        moveJournalAside();
        return;
    }
    records_ = std::move(*records);
    journalBehind_ = false;
    restore();
}

void SystemProxy::moveJournalAside() {
    std::string base = std::string(journalName) + ".invalid-" + utcStamp();
    std::filesystem::path aside = journalFolder_ / base;
    for (int n = 1; files::isPresent(aside); ++n) aside = journalFolder_ / (base + "-" + std::to_string(n));
    files::renamePath(journal_, aside);
    if (!std::filesystem::is_symlink(aside)) {  // a link's mode is its target's: never touched
        files::chmod(aside, files::ownerOnlyFileMode);
        if (::geteuid() == 0) files::chown(aside, 0, 0);
    }
    startupLog_.error("invalid proxy journal moved aside: " + aside.string());
}

}  // namespace velora
