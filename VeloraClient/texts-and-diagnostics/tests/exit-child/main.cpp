// Ends right after handing work to the shared diagnostic log or the shared worker pool, so that a
// test can see that the end of the process neither crashes on that work nor waits for it.
//
//   diagnostic-exit-child record <log folder> return|exit
//       records a device code and a burst of events, then leaves main at once
//   diagnostic-exit-child upload <log folder> return|exit
//       starts a log upload to a loopback server that accepts and never answers, and leaves main
//       once the upload's connection is waiting there
//
// Exit status 0 when main was left as asked; 2 for bad arguments, 3 when the upload never connected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"
#include "runtime/UniqueFd.h"
#include "runtime/WorkerPool.h"

namespace {

using namespace velora;

std::atomic<bool> exiting = false;

// The log's clock, read by every log job. Once the process has begun to exit, a job that still
// runs stalls here for good: a log that flushed or tore itself down at exit would hang the process
// instead of ending it.
std::chrono::system_clock::time_point stallingClock() {
    while (exiting.load()) {
        ::pause();
    }
    return std::chrono::system_clock::now();
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the connection, and the
// client then waits for a TLS answer that never comes.
UniqueFd silentListener(std::uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool startSilentUpload() {
    std::uint16_t port = 0;
    // Left open until the process ends: the server stays silent for ever.
    static UniqueFd listener = silentListener(port);
    if (!listener) {
        return false;
    }
    const auto destination =
        DiagnosticLogUpload::Destination::make("https://127.0.0.1:" + std::to_string(port), std::nullopt, {});
    WorkerPool::shared().submit([destination = *destination] {
        try {
            // The product's session; a log text at hand, so the transfer need not wait for the log.
            DiagnosticLogUpload(std::nullopt, [](std::int64_t) {
                return std::string("line\n");
            }).sendBlocking(destination, "1.0");
        } catch (...) {
        }
    });
    // The upload's connection waits in the listener's queue once the transfer is under way.
    pollfd pending{listener.get(), POLLIN, 0};
    return ::poll(&pending, 1, 60'000) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: diagnostic-exit-child record|upload <log folder> return|exit\n";
        return 2;
    }
    const std::string_view scenario = argv[1];
    const std::string_view ending = argv[3];
    DiagnosticLog::Settings settings;
    settings.folder = argv[2];
    settings.now = stallingClock;
    DiagnosticLog::configureShared(std::move(settings));
    DiagnosticLog::shared();
    // Registered after the shared log was made, so it runs before anything the log set up for exit.
    std::atexit([] { exiting = true; });

    if (scenario == "record") {
        auto& log = DiagnosticLog::shared();
        log.recordDeviceCode("0a9f");
        for (int i = 0; i < 500; ++i) {
            log.record("exit.burst", {{"n", std::to_string(i)}});
        }
    } else if (scenario == "upload") {
        DiagnosticLog::shared().record("exit.upload");
        if (!startSilentUpload()) {
            return 3;
        }
    } else {
        return 2;
    }
    if (ending == "exit") {
        std::exit(0);
    }
    return ending == "return" ? 0 : 2;
}
