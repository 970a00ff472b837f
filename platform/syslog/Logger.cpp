/*
 * Joins subsystem, category and text into one line and delivers it to a sink. Logger passes the
 * three parts on separately; both sinks here call Logger::format themselves, so captured lines
 * match those sent to syslog.
 */
#include "platform/syslog/Logger.h"

#include <syslog.h>

#include <utility>

#include "platform/syslog/CapturingLogSink.h"

namespace velora::syslog {
namespace {

class SystemLogSink final : public LogSink {
public:
    void error(std::string_view subsystem, std::string_view category, std::string_view text) override {
        // The finished line goes to syslog as the argument of "%s", so a percent sign in it is
        // printed, not read as a conversion.
        std::string line = Logger::format(subsystem, category, text);
        ::syslog(LOG_ERR, "%s", line.c_str());
    }
};

}  // namespace

std::shared_ptr<LogSink> systemLog() {
    static const auto sink = std::make_shared<SystemLogSink>();
    return sink;
}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void Logger::error(std::string_view text) const {
    sink_->error(subsystem_, category_, text);
}

std::string Logger::format(std::string_view subsystem, std::string_view category, std::string_view text) {
    std::string line;
    // The extra 3 covers "/" and ": ".
    line.reserve(subsystem.size() + category.size() + text.size() + 3);
    line.append(subsystem).append("/").append(category).append(": ").append(text);
    return line;
}

void CapturingLogSink::error(std::string_view subsystem, std::string_view category, std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(Logger::format(subsystem, category, text));
}

std::vector<std::string> CapturingLogSink::lines() const {
    // The copy is made under the lock, so later errors cannot change what the caller holds.
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace velora::syslog
