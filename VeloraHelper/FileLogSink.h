#pragma once

#include "platform/syslog/LogSink.h"

#include <filesystem>
#include <mutex>

namespace velora {

// Error lines appended to a file, one per line in the system log's form; a test installation's
// stand-in for the system log, which a test cannot read back.
class FileLogSink final : public syslog::LogSink {
public:
    explicit FileLogSink(std::filesystem::path path) : path_(std::move(path)) {}
    void error(std::string_view subsystem, std::string_view category, std::string_view text) override;

private:
    std::filesystem::path path_;
    std::mutex lock_;
};

}  // namespace velora
