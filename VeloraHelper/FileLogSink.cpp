#include "VeloraHelper/FileLogSink.h"

#include "platform/files/Files.h"
#include "platform/syslog/Logger.h"

#include <fcntl.h>
#include <unistd.h>

namespace velora {

FileLogSink::FileLogSink(const std::filesystem::path& path) {
    try {
        file_ = files::open(path, O_WRONLY | O_APPEND | O_CREAT, files::ownerOnlyFileMode);
    } catch (const std::exception&) {
        // Without the file every line is dropped, as the system log would drop it.
    }
}

void FileLogSink::error(std::string_view subsystem, std::string_view category, std::string_view text) {
    std::string line = syslog::Logger::format(subsystem, category, text) + "\n";
    std::lock_guard guard(lock_);
    if (!file_) return;
    [[maybe_unused]] auto written = ::write(file_.get(), line.data(), line.size());
}

}  // namespace velora
