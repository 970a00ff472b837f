#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/Task.h"

namespace velora {

// The login window as the controller drives it. Main executor only.
class LoginWindow {
public:
    virtual ~LoginWindow() = default;

    // Called with the e-mail and password when the user submits the form.
    std::function<void(std::string email, std::string password)> onLogin;
    // Called with the typed domain-source address; the window shows the outcome.
    std::function<Task<bool>(std::string address)> onConfigureSource;

    // Fills the e-mail only when one is given, clears the password, shows the message (or the
    // launch-at-login message when empty), and brings the window forward.
    virtual void show(std::string_view email = {}, std::string_view message = {}) = 0;
    virtual void setBusy(bool busy) = 0;
    virtual void setMessage(std::string_view message) = 0;
    // Clears the password and closes; the window stays for later use.
    virtual void close() = 0;
    // Empties the e-mail, password and message fields.
    virtual void clear() = 0;
};

}  // namespace velora
