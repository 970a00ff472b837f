#pragma once

#include <memory>
#include <string_view>

namespace velora::syslog {

// Where error lines go: the system log in the product, a capturing sink in tests.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void error(std::string_view subsystem, std::string_view category, std::string_view text) = 0;
};

// The system log, syslog(3) at LOG_ERR. openlog's ident is process-wide, so subsystem and category
// travel in the message: "com.tesmora.mac/CoreStartup: <text>".
std::shared_ptr<LogSink> systemLog();

}  // namespace velora::syslog
