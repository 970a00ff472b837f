#include "VeloraHelper/FileLogSink.h"

#include "platform/files/Files.h"
#include "platform/syslog/Logger.h"

#include <fcntl.h>
#include <unistd.h>

namespace velora {

void FileLogSink::error(std::string_view subsystem, std::string_view category, std::string_view text) {
    std::string line = syslog::Logger::format(subsystem, category, text) + "\n";
    std::lock_guard guard(lock_);
    try {
        auto file = files::open(path_, O_WRONLY | O_APPEND | O_CREAT, files::ownerOnlyFileMode);
        [[maybe_unused]] auto written = ::write(file.get(), line.data(), line.size());
    } catch (const std::exception&) {
        // A log line that cannot be written is dropped, as the system log would drop it.
    }
}

}  // namespace velora
