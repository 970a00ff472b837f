#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velora::web {

// The engine's error, as (domain, code). Cancellations, ours or the engine's after a policy
// decision of ours, carry `cancelledCode`.
struct WebError {
    std::string domain;
    long code = 0;
    bool operator==(const WebError&) const = default;
};
inline constexpr long cancelledCode = -999;

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
    NavigationType type = NavigationType::other;
    // The absolute address as the engine writes it.
    std::optional<std::string> url;
    // A link with a target or a script's window.open.
    bool newWindow = false;
    bool mainFrame = true;
    bool operator==(const NavigationAction&) const = default;
};

struct NavigationResponse {
    bool mainFrame = true;
    std::optional<std::string> url;
    std::optional<std::string> mimeType;
    bool operator==(const NavigationResponse&) const = default;
};

// Cookies and storage in memory only, shared by the views made with it (and their pop-ups).
class DataStore {
public:
    static std::shared_ptr<DataStore> nonPersistent() { return std::shared_ptr<DataStore>(new DataStore()); }

private:
    DataStore() = default;
};

struct Configuration {
    std::shared_ptr<DataStore> dataStore = DataStore::nonPersistent();
    bool javaScriptEnabled = true;
    bool javaScriptCanOpenWindowsAutomatically = false;
};

}  // namespace velora::web
