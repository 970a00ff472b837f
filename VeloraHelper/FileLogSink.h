#pragma once

#include "platform/syslog/LogSink.h"
#include "runtime/UniqueFd.h"

#include <filesystem>
#include <mutex>

namespace velora {

// Error lines appended to a file, one per line in the system log's form; a test installation's
// stand-in for the system log, which a test cannot read back. Like the system log's connection,
// the file stays open, so a daemon out of descriptors still logs.
class FileLogSink final : public syslog::LogSink {
public:
    explicit FileLogSink(const std::filesystem::path& path);
    void error(std::string_view subsystem, std::string_view category, std::string_view text) override;

private:
    UniqueFd file_;
    std::mutex lock_;
};

}  // namespace velora
