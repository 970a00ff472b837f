#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/syslog/LogSink.h"

namespace velora::syslog {

// Keeps every line, in the system log's form, for tests to read. Safe from any thread.
class CapturingLogSink final : public LogSink {
public:
    void error(std::string_view subsystem, std::string_view category, std::string_view text) override;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace velora::syslog
