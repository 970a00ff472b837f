#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/sysconfig/Protocol.h"

namespace velora::sysconfig {

class PreferencesSession;

// One network service of a preferences session. A handle: it refers to the session's data and is
// valid while the session lives and keeps its list of services.
class Service {
public:
    Service(PreferencesSession* session, std::size_t index) : session_(session), index_(index) {}

    bool enabled() const;
    std::optional<std::string> id() const;
    std::optional<std::string> name() const;
    std::optional<Protocol> copyProtocol(const std::string& type) const;

    bool setEnabled(bool enabled);
    // Adds the protocol with an empty configuration when the service lacks it.
    std::optional<Protocol> addProtocol(const std::string& type);
    bool removeProtocol(const std::string& type);

private:
    PreferencesSession* session_;
    std::size_t index_;
};

}  // namespace velora::sysconfig
