#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/syslog/LogSink.h"

namespace velora::syslog {

// A system-log handle for one subsystem and category. Texts are written public and unchanged, so
// callers never pass secrets.
class Logger {
public:
    Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink = systemLog());

    void error(std::string_view text) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // The form a line takes in the system log.
    static std::string format(std::string_view subsystem, std::string_view category, std::string_view text);

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<LogSink> sink_;
};

}  // namespace velora::syslog
