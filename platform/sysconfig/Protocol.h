#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/plist/PlistValue.h"

namespace velora::sysconfig {

class PreferencesSession;

// One protocol (for example "Proxies") of a network service, as a handle into the session's data.
class Protocol {
public:
    Protocol(PreferencesSession* session, std::size_t serviceIndex, std::string type)
        : session_(session), serviceIndex_(serviceIndex), type_(std::move(type)) {}

    // The stored configuration, of whatever kind it was stored as; nullopt when it has none.
    std::optional<plist::PlistValue> configuration() const;
    // Replaces the configuration in the session (written by commit).
    bool setConfiguration(const plist::PlistDict& configuration);

    const std::string& type() const { return type_; }

private:
    PreferencesSession* session_;
    std::size_t serviceIndex_;
    std::string type_;
};

}  // namespace velora::sysconfig
