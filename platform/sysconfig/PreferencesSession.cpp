/*
 * Keeps the list of network services in memory and moves it between the preferences file and the
 * dynamic store. load() fills services_, where nullopt marks a file that could not be used and
 * makes reads, changes and commits fail; a missing file counts as an empty list. Service and
 * Protocol work through the session and a position, looking the entry up again at each call. Their
 * changes therefore land in services_ and reach the disk only through commit().
 */
#include "platform/sysconfig/PreferencesSession.h"

#include <fcntl.h>
#include <sys/file.h>

#include <exception>

#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/sysconfig/DynamicStore.h"
#include "platform/sysconfig/StoreSession.h"

namespace velora::sysconfig {
namespace {

constexpr std::size_t maximumPreferencesBytes = 16 * 1024 * 1024;
constexpr const char* servicesKey = "Services";
constexpr const char* idKey = "ServiceID";
constexpr const char* nameKey = "UserDefinedName";
constexpr const char* enabledKey = "Enabled";
constexpr const char* protocolsKey = "Protocols";
constexpr const char* configurationKey = "Configuration";

// Every element a dictionary; anything else means the file is not ours to interpret.
std::optional<plist::PlistArray> servicesOf(const plist::PlistValue& document) {
    const auto* root = document.as<plist::PlistDict>();
    if (root == nullptr) return std::nullopt;
    auto found = root->find(servicesKey);
    // A document without the member is valid and has no services; a member of another kind makes
    // the document unusable.
    if (found == root->end()) return plist::PlistArray{};
    const auto* services = found->second.as<plist::PlistArray>();
    if (services == nullptr) return std::nullopt;
    for (const auto& service : *services) {
        if (!service.is<plist::PlistDict>()) return std::nullopt;
    }
    return *services;
}

// The member `key` of a dictionary when it is a T; nullptr for no dictionary, no member or another kind.
template <typename T, typename Dict>
auto member(Dict* dict, const std::string& key) -> decltype(dict->begin()->second.template as<T>()) {
    // Null passes through, so lookups can be nested without checks in between. A const dictionary
    // yields a const pointer, which lets one template serve readers and writers.
    if (dict == nullptr) return nullptr;
    auto found = dict->find(key);
    return found == dict->end() ? nullptr : found->second.template as<T>();
}

// A service's entry for one protocol type: {"Configuration": value} or an empty dictionary.
template <typename Dict>
Dict* protocolEntry(Dict* service, const std::string& type) {
    return member<plist::PlistDict>(member<plist::PlistDict>(service, protocolsKey), type);
}

}  // namespace

// Members are initialised in the order of their declaration: systemRoot_ must stay declared before
// dataFile_, and dataFile_ before lockFile_, since each path is built from the one before.
PreferencesSession::PreferencesSession(std::filesystem::path systemRoot, std::string name)
    : systemRoot_(std::move(systemRoot)),
      name_(std::move(name)),
      dataFile_(files::resolve(systemRoot_, "/Library/Preferences/SystemConfiguration/preferences.plist")),
      lockFile_(dataFile_.string() + ".lock") {}

std::optional<PreferencesSession> PreferencesSession::open(const std::filesystem::path& systemRoot, std::string name) {
    PreferencesSession session(systemRoot, std::move(name));
    try {
        files::mkdir(session.dataFile_.parent_path(), 0755, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // An unusable file does not fail the opening: copyAllServices() reports it, and a later lock()
    // reads the file again.
    session.load();
    return session;
}

void PreferencesSession::load() {
    try {
        if (!files::isPresent(dataFile_)) {
            services_ = plist::PlistArray{};
            return;
        }
        services_ =
            servicesOf(plist::parse(files::readAll(dataFile_, maximumPreferencesBytes), maximumPreferencesBytes));
    } catch (const std::exception&) {
        // Dropping the list also keeps commit() from replacing an unreadable file with older
        // services.
        services_.reset();
    }
}

bool PreferencesSession::lock(bool wait) {
    // A second call returns before load() and keeps uncommitted changes. The call that takes the
    // lock discards them, so lock first and edit afterwards.
    if (lock_) return true;
    // A flock belongs to the open file description, so two sessions in one process exclude each
    // other too. Closing the descriptor releases it, which is all unlock() does.
    files::UniqueFd fd(::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, files::ownerOnlyFileMode));
    if (!fd) return false;
    int result;
    do {
        result = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return false;
    lock_ = std::move(fd);
    // Another session may have committed before the lock was gained, so the earlier list may be
    // out of date.
    load();
    return true;
}

void PreferencesSession::unlock() {
    lock_.reset();
}

std::optional<std::vector<Service>> PreferencesSession::copyAllServices() const {
    if (!services_) return std::nullopt;
    std::vector<Service> services;
    // The handles need a changeable session even when they come from a const one. They point at
    // this object, so they must not be used after it is moved or destroyed.
    auto* self = const_cast<PreferencesSession*>(this);
    for (std::size_t i = 0; i < services_->size(); ++i) services.emplace_back(self, i);
    return services;
}

std::optional<Service> PreferencesSession::copyService(const std::string& id) const {
    auto all = copyAllServices();
    if (!all) return std::nullopt;
    for (const auto& service : *all) {
        // A service without a textual id gives nullopt, which equals no string, so it is never
        // found.
        if (service.id() == id) return service;
    }
    return std::nullopt;
}

bool PreferencesSession::commit() {
    if (!services_) return false;
    bool lockedHere = !lock_;
    // Does not go through lock(), whose load() would replace the very changes about to be written.
    // It does not wait either: a lock held by another session makes the commit fail.
    if (lockedHere) {
        files::UniqueFd fd(
            ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, files::ownerOnlyFileMode));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
        lock_ = std::move(fd);
    }
    bool written = true;
    try {
        plist::PlistDict document{{servicesKey, *services_}};
        files::writeAtomic(dataFile_, plist::toBinary(document), files::ownerOnlyFileMode);
    } catch (const std::exception&) {
        written = false;
    }
    // A lock the caller took earlier stays held, also when the write failed.
    if (lockedHere) lock_.reset();
    return written;
}

bool PreferencesSession::apply() {
    auto services = copyAllServices();
    if (!services) return false;
    plist::PlistValue proxies = plist::PlistDict{};
    for (const auto& service : *services) {
        if (!service.enabled()) continue;
        if (auto protocol = service.copyProtocol(proxiesProtocol)) {
            if (auto configuration = protocol->configuration();
                configuration && configuration->is<plist::PlistDict>()) {
                proxies = *configuration;
            }
        }
        // The first enabled service decides, with or without proxies. Given a disabled one, an
        // enabled one without proxies and an enabled one with them, the loop stops at the second
        // and an empty dictionary is published.
        break;
    }
    // Not a session key, because the published proxies have to remain when this store session
    // ends.
    auto store = DynamicStore(systemRoot_).openSession(name_, false);
    return store && store->setValue(proxiesKey, proxies);
}

std::optional<Service> PreferencesSession::addService(const std::string& id, const std::string& name, bool enabled) {
    if (!services_ || copyService(id)) return std::nullopt;
    plist::PlistDict service;
    service[idKey] = id;
    service[nameKey] = name;
    service[enabledKey] = enabled;
    service[protocolsKey] = plist::PlistDict{};
    services_->emplace_back(std::move(service));
    return Service(this, services_->size() - 1);
}

bool PreferencesSession::removeService(const std::string& id) {
    if (!services_) return false;
    for (std::size_t i = 0; i < services_->size(); ++i) {
        if (Service(this, i).id() == id) {
            // Later services move down: after removing position 1, the former 2 is found at 1.
            // Handles obtained before must be fetched again.
            services_->erase(services_->begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

plist::PlistDict* PreferencesSession::serviceAt(std::size_t index) {
    // Null makes the handles answer nullopt or false when the list has shrunk or could not be
    // loaded.
    if (!services_ || index >= services_->size()) return nullptr;
    return (*services_)[index].as<plist::PlistDict>();
}

const plist::PlistDict* PreferencesSession::serviceAt(std::size_t index) const {
    if (!services_ || index >= services_->size()) return nullptr;
    return (*services_)[index].as<plist::PlistDict>();
}

// Service

bool Service::enabled() const {
    const auto* service = session_->serviceAt(index_);
    if (service == nullptr) return false;
    auto found = service->find(enabledKey);
    // A missing member counts as enabled, but a member that is not equal to true counts as
    // disabled.
    if (found == service->end()) return true;
    return found->second == plist::PlistValue(true);
}

std::optional<std::string> Service::id() const {
    if (const auto* text = member<std::string>(session_->serviceAt(index_), idKey)) return *text;
    return std::nullopt;
}

std::optional<std::string> Service::name() const {
    if (const auto* text = member<std::string>(session_->serviceAt(index_), nameKey)) return *text;
    return std::nullopt;
}

std::optional<Protocol> Service::copyProtocol(const std::string& type) const {
    if (protocolEntry(session_->serviceAt(index_), type) == nullptr) return std::nullopt;
    return Protocol(session_, index_, type);
}

bool Service::setEnabled(bool enabled) {
    auto* service = session_->serviceAt(index_);
    if (service == nullptr) return false;
    (*service)[enabledKey] = enabled;
    return true;
}

std::optional<Protocol> Service::addProtocol(const std::string& type) {
    auto* service = session_->serviceAt(index_);
    if (service == nullptr) return std::nullopt;
    auto& protocols = (*service)[protocolsKey];
    // The lookup above creates a missing member, and anything but a dictionary is replaced here.
    // An existing entry is kept, so adding a protocol twice does not lose its configuration.
    if (!protocols.is<plist::PlistDict>()) protocols = plist::PlistDict{};
    auto& all = *protocols.as<plist::PlistDict>();
    if (!all.contains(type)) all[type] = plist::PlistDict{};
    return Protocol(session_, index_, type);
}

bool Service::removeProtocol(const std::string& type) {
    auto* protocols = member<plist::PlistDict>(session_->serviceAt(index_), protocolsKey);
    return protocols != nullptr && protocols->erase(type) == 1;
}

// Protocol

std::optional<plist::PlistValue> Protocol::configuration() const {
    const auto* entry = protocolEntry(session_->serviceAt(serviceIndex_), type_);
    if (entry == nullptr) return std::nullopt;
    auto configuration = entry->find(configurationKey);
    // Right after addProtocol() the entry is empty, so nullopt can also mean that no configuration
    // has been set yet.
    if (configuration == entry->end()) return std::nullopt;
    return configuration->second;
}

bool Protocol::setConfiguration(const plist::PlistDict& configuration) {
    auto* entry = protocolEntry(session_->serviceAt(serviceIndex_), type_);
    // The entry is not created here, so this fails once removeProtocol() has taken it away.
    if (entry == nullptr) return false;
    (*entry)[configurationKey] = configuration;
    return true;
}

}  // namespace velora::sysconfig
