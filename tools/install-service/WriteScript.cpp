// Writes the installation script from its template: the line "# @locations@" becomes the shell
// variables of the folders the script installs into, taken from the table of locations, and of the
// unit's stop timeout, taken from the helper's timings, so the script and the programs never
// disagree on where a file lives or on how long a stop may take.
//   install-service-script <template> <output>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/HelperTimings.h"
#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "platform/files/Files.h"

namespace {

namespace fs = std::filesystem;
using namespace velora;

constexpr std::string_view marker = "# @locations@\n";
constexpr std::size_t maximumTemplateBytes = 1 << 20;

// The installed path of a name; it goes into double quotes in the script, so nothing in it may be
// special there.
std::string installed(const fs::path& path) {
    const std::string text = path.string();
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) throw std::runtime_error("not a plain path: " + text);
    }
    return text;
}

// The folder's name below `base`, as systemd's RuntimeDirectory= and StateDirectory= take it.
std::string below(const std::string& path, std::string_view base) {
    const std::string prefix = std::string(base) + "/";
    if (!path.starts_with(prefix) || path.size() == prefix.size())
        throw std::runtime_error(path + " is not below " + std::string(base));
    return path.substr(prefix.size());
}

// Past the service's stop's own bound by this much, so the stop starts, waits and answers before
// the manager would kill it.
constexpr std::chrono::seconds stopTimeoutMargin{5};

// TimeoutStopSec=, in whole seconds.
std::string stopTimeout() {
    const auto timeout = std::chrono::ceil<std::chrono::seconds>(HelperTimings{}.serviceStopBound) + stopTimeoutMargin;
    return std::to_string(timeout.count()) + "s";
}

std::string locations() {
    const HelperPaths paths("/");
    const std::string helper = installed(paths.helperFolder());
    const std::string sockets = installed(paths.socketFolder());
    const std::string runRoot = installed(paths.runRoot());
    const std::string state = installed(paths.journal().parent_path());
    std::string block;
    block += "helper_dir=\"$root" + helper + "\"\n";
    block += "socket_dir=\"$root" + sockets + "\"\n";
    block += "run_root=\"$root" + runRoot + "\"\n";
    block += "state_dir=\"$root" + state + "\"\n";
    block += "runtime_directory=\"" + below(sockets, "/run") + "\"\n";
    block += "state_directory=\"" + below(state, "/var/lib") + "\"\n";
    block += "stop_timeout=\"" + stopTimeout() + "\"\n";
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: install-service-script <template> <output>\n");
        return 2;
    }
    try {
        const Bytes bytes = files::readAll(argv[1], maximumTemplateBytes);
        std::string text(bytes.begin(), bytes.end());
        const auto at = text.find(marker);
        if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos)
            throw std::runtime_error("the template needs exactly one line \"# @locations@\"");
        text.replace(at, marker.size(), locations());
        files::writeAtomic(argv[2], toBytes(text), 0755);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "install-service-script: %s\n", error.what());
        return 1;
    }
    return 0;
}
