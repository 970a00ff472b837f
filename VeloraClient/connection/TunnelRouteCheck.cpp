/*
 * Decides whether traffic goes through the tunnel by running the route tool and reading the
 * interface name from its report. isActive asks about the peer first and, only when that names a
 * utun interface, about both public addresses; all three names must agree. waitUntil repeats a
 * check with pauses until it passes or time runs out, and an exception from the check or a
 * cancellation ends the loop.
 */
#include "VeloraClient/connection/TunnelRouteCheck.h"

#include <exception>
#include <utility>
#include <vector>

#include "platform/process/RunProcess.h"
#include "platform/unicode/Unicode.h"
#include "runtime/CurrentTask.h"
#include "runtime/TaskGroup.h"

namespace velora::TunnelRouteCheck {
namespace {

std::string_view trimBlanks(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

Task<std::optional<std::string>> interface(const Settings& settings, std::string destination, bool ipv6) {
    std::vector<std::string> arguments{"-n", "get"};
    if (ipv6) arguments.push_back("-inet6");
    arguments.push_back(std::move(destination));
    auto run =
        co_await process::runCapture(settings.tool, std::move(arguments), settings.lookupDeadline, settings.outputCap);
    if (run.overflowed || run.status != 0) co_return std::nullopt;
    std::string report = toString(run.output);
    // Lossy decoding replaces invalid bytes, so a difference means the report was not valid UTF-8,
    // and it then counts as naming no interface.
    if (unicode::decodeUtf8Lossy(report) != report) co_return std::nullopt;
    co_return interfaceLine(report);
}

struct Lookup {
    std::optional<std::string> name;
    std::exception_ptr error;
};

}  // namespace

std::filesystem::path Settings::defaultTool() {
    std::error_code error;
    // This overload reports failure through error instead of throwing; when the link cannot be
    // read, the result is "/route".
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path("/") : program.parent_path()) / "route";
}

Duration Settings::steadyUptime() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

std::optional<std::string> interfaceLine(std::string_view report) {
    while (!report.empty()) {
        auto end = report.find('\n');
        std::string_view line = report.substr(0, end);
        report = end == std::string_view::npos ? std::string_view() : report.substr(end + 1);
        if (line.empty() || !trimBlanks(line).starts_with("interface:")) continue;
        // Split once at the first ":", dropping empty pieces; the last piece names the interface.
        auto colon = line.find(':');
        std::string_view before = line.substr(0, colon);
        std::string_view after = line.substr(colon + 1);
        // For "  interface: utun4" the text after the colon is " utun4" and the result "utun4".
        // With nothing after the colon the text before it is returned, giving "interface", which
        // isActive refuses as no utun name.
        return std::string(trimBlanks(after.empty() ? before : after));
    }
    return std::nullopt;
}

Task<bool> isActive(Settings settings) {
    auto tunnel = co_await interface(settings, settings.peer, false);
    if (!tunnel || !tunnel->starts_with("utun")) co_return false;
    auto lookups = co_await withTaskGroup<std::pair<int, Lookup>>([&](auto& group) -> Task<std::vector<Lookup>> {
        for (int position : {0, 1}) {
            group.add([&settings, position]() -> Task<std::pair<int, Lookup>> {
                Lookup lookup;
                try {
                    lookup.name = co_await interface(
                        settings, position == 0 ? settings.publicIPv4 : settings.publicIPv6, position == 1);
                } catch (...) {
                    // Kept with its position so the other lookup still finishes; when both fail,
                    // the loop after the group rethrows the IPv4 error, whichever ended first.
                    lookup.error = std::current_exception();
                }
                co_return std::pair{position, std::move(lookup)};
            });
        }
        std::vector<Lookup> byPosition(2);
        while (auto next = co_await group.next()) byPosition[next->first] = std::move(next->second);
        co_return byPosition;
    });
    for (const Lookup& lookup : lookups) {
        if (lookup.error) std::rethrow_exception(lookup.error);
    }
    // A lookup without a name is nullopt, which never equals the tunnel's name, so a missing IPv6
    // route gives false.
    const bool bothThroughTheTunnel = lookups[0].name == *tunnel && lookups[1].name == *tunnel;
    co_return bothThroughTheTunnel;
}

Task<bool> waitUntil(std::function<Task<bool>()> check, Settings settings) {
    const Duration deadline = settings.uptime() + settings.waitLimit;
    for (;;) {
        checkCancellation();
        if (co_await check()) co_return true;
        co_await sleepFor(settings.pause);
        // Tested only after a pause, so a slow check is not cut short. With 3 s and 50 ms, a check
        // failing at 2.97 s is followed by a pause to about 3.02 s and then false.
        if (settings.uptime() >= deadline) co_return false;
    }
}

Task<bool> waitUntilActive(Settings settings) {
    // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice when the
    // awaited task throws.
    std::function<Task<bool>()> check = [settings]() { return isActive(settings); };
    co_return co_await waitUntil(std::move(check), settings);
}

}  // namespace velora::TunnelRouteCheck
