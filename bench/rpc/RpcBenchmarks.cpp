// Figures of both helper transports:
//  - a 32 MiB start request moved through encoding, framing, a socket pair, reading and decoding:
//    time per request and the memory peak above what the request itself holds;
//  - the round trip of a status request over the real server or listener with its peer checks:
//    median latency.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "VeloraShared/HelperProtocol/VPNHelperProtocol.h"
#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyRPCServer.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/socket/FramedSocket.h"
#include "platform/xpc/XpcClient.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcRequest.h"

namespace {

using namespace velora;

constexpr double mebibyte = 1024.0 * 1024.0;

// Reads the current resident size, which can fall again, unlike the peak below. The second field
// of statm counts pages, so it is multiplied by the page size: 2560 pages of 4096 bytes are 10
// MiB. If the file cannot be read, both fields stay 0 and so does the result.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The kernel keeps this high-water mark for the whole life of the process and never lowers it, so
// it means something only next to a baseline taken before the work.
double peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, hence the factor to bytes.
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// A socket pair whose send buffer holds a whole frame, so the sender finishes before the receiver
// starts, as the two ends are separate processes in use: the peak is then one end's.
std::pair<UniqueFd, UniqueFd> roomySocketPair() {
    // The two ends are not alike: the first gets the large send buffer and the second the large
    // receive buffer, so callers must send on the first and read on the second.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // 64 MiB is twice the 32 MiB payload, which leaves room for framing and the kernel's own
    // bookkeeping. The FORCE options go past the system's socket buffer limits and need
    // CAP_NET_ADMIN.
    const int buffer = 64 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    // From here the descriptors belong to the UniqueFd pair, and the channel or socket each one is
    // moved into closes it at the end of the iteration.
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void BM_StartRequest32MiBThroughSocketPair(benchmark::State& state) {
    const LegacyRequest request(LegacyOperation::start, Bytes(32u << 20, 0x5A));
    const double baseline = residentBytes();  // the request's own 32 MiB included

    for (auto _ : state) {
        auto [senderEnd, receiverEnd] = roomySocketPair();
        LegacyRPCChannel sender{std::move(senderEnd)};
        LegacyRPCChannel receiver{std::move(receiverEnd)};
        // Joined before the receive begins, so encoding and decoding never hold memory at the same
        // time. This depends on the socket buffer taking the whole frame: with less room the send
        // would wait for a reader that starts only after the join.
        std::thread send([&] { sender.send(request, std::nullopt); });
        send.join();
        const auto received = receiver.receive<LegacyRequest>(std::nullopt);
        // A lost or cut payload ends the program, so no figure is reported for a transfer that did
        // not arrive whole. Only the sizes are compared, which keeps a pass over 32 MiB of content
        // out of the timing.
        if (received.configuration->size() != request.configuration->size()) std::abort();
    }
    // With a baseline of 42 MiB and a peak of 110 MiB, 68 MiB lie above the request, which is
    // 2.125 payloads.
    const double peakAbove = peakResidentBytes() - baseline;
    state.counters["payload_MiB"] = 32;
    state.counters["peak_above_request_MiB"] = peakAbove / mebibyte;
    state.counters["peak_in_payloads"] = peakAbove / (32 * mebibyte);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (32 << 20));
}
// First, so that the process-wide memory peak is this benchmark's own.
BENCHMARK(BM_StartRequest32MiBThroughSocketPair)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same request as the service connection carries it, for systems 13.0 and later.
void BM_ServiceStartCall32MiBThroughSocketPair(benchmark::State& state) {
    const xpc::XpcRequest request{1, std::string(VPNHelperProtocol::startWithConfiguration), Bytes(32u << 20, 0x5A)};
    const double baseline = residentBytes();

    for (auto _ : state) {
        auto [senderEnd, receiverEnd] = roomySocketPair();
        socket::FramedSocket sender{std::move(senderEnd)};
        socket::FramedSocket receiver{std::move(receiverEnd)};
        // The encoded copy is a temporary of this call, so it is freed before the join and does
        // not add to what reading and decoding hold.
        std::thread send([&] { sender.write(request.encode(), std::nullopt); });
        send.join();
        // Decoding may yield nothing, so that is tested before the size is looked at; either
        // failure aborts.
        const auto received = xpc::XpcRequest::decode(receiver.read(std::nullopt));
        if (!received || received->data->size() != request.data->size()) std::abort();
    }
    const double peakAbove = peakResidentBytes() - baseline;
    state.counters["payload_MiB"] = 32;
    state.counters["peak_above_request_MiB"] = peakAbove / mebibyte;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (32 << 20));
}
// The fixed count keeps the library from repeating the 32 MiB transfer until its usual minimum
// time is filled.
BENCHMARK(BM_ServiceStartCall32MiBThroughSocketPair)->Unit(benchmark::kMillisecond)->Iterations(5);

std::vector<double> sorted(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// Server and client are both this process, so one requirement, made from the hash of its own
// executable, serves the checks at both ends. Without a signature there is no hash, and the
// benchmark is skipped.
void BM_StatusRoundTripOverTheServer(benchmark::State& state) {
    // mkdtemp writes the chosen name into this array, so it must be writable and must outlive
    // `folder`, which points into it.
    char folderTemplate[] = "/tmp/velora-bench-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (folder == nullptr) std::abort();
    const std::string path = std::string(folder) + "/legacy.sock";
    const auto hash = codesign::codeDirectoryHash("/proc/self/exe", true);
    if (!hash) {
        state.SkipWithError("the benchmark program is not signed");
        return;
    }
    const std::string requirement = codesign::Requirement(*hash).text();

    // The handler replies at once with a constant, so the samples hold the transport and its
    // checks and no work behind them. The server is shared because others may hold it too, which
    // the wait at the end relies on.
    auto server = std::make_shared<LegacyRPCServer>(
        path, ::geteuid(), ::geteuid(), requirement,
        [](const LegacyRequest&, const LegacyRPCServer::ClientID&, LegacyRPCServer::Reply reply) {
            reply(LegacyReply(true, "2"));
        },
        [](const LegacyRPCServer::ClientID&) {});
    server->start();
    // Connected once, before the loop, so the cost of connecting is in no sample.
    auto channel = LegacyRPCChannel::connect(path, ::geteuid(), requirement);

    std::vector<double> latencies;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const LegacyReply reply = channel->request(LegacyRequest(LegacyOperation::status));
        // The end time is taken before push_back runs, so growth of the vector stays out of the
        // sample, though not out of the library's own time per iteration.
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        if (!reply.value) std::abort();
    }
    channel->disconnect();
    // After the stop, the loop below waits until this function holds the last reference to the
    // server; only then is the folder with its socket removed.
    server->stop();
    while (server.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::filesystem::remove_all(folder);

    std::sort(latencies.begin(), latencies.end());
    // With 1000 samples these are indexes 500 and 990 of the sorted list; with 100 or fewer, the
    // second is the largest sample.
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_StatusRoundTripOverTheServer)->Unit(benchmark::kMicrosecond);

// Answers status at once, as the daemon's session does when nothing runs.
class StatusAnswerer : public xpc::ExportedObject {
public:
    // Method name and data are ignored, so every call gets the same answer, given before this
    // returns.
    bool call(const std::string&, std::optional<Bytes>, xpc::Reply reply) override {
        reply(true, "2");
        return true;
    }
};

// Turns no connection away: the requirement is attached to each connection instead. It and the
// exported object are set before resume, so both are in place when messages start to flow.
class AcceptAll : public xpc::XpcListener::Delegate {
public:
    explicit AcceptAll(codesign::Requirement requirement) : requirement_(std::move(requirement)) {}
    bool shouldAccept(xpc::XpcConnection& connection) override {
        connection.setCodeSigningRequirement(requirement_);
        connection.setExportedObject(std::make_shared<StatusAnswerer>());
        connection.resume();
        return true;
    }

private:
    codesign::Requirement requirement_;
};

// The service connection re-checks the client's code for every message.
void BM_StatusRoundTripOverTheServiceListener(benchmark::State& state) {
    char folderTemplate[] = "/tmp/velora-bench-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    if (folder == nullptr) std::abort();
    const auto hash = codesign::codeDirectoryHash("/proc/self/exe", true);
    if (!hash) {
        state.SkipWithError("the benchmark program is not signed");
        return;
    }
    // Declared outside the block below, so it outlives the listener that is given it.
    AcceptAll delegate{codesign::Requirement(*hash)};
    std::vector<double> latencies;
    {
        // The block ends the client first and then the listener, both before the folder holding
        // the socket is removed.
        xpc::XpcListener listener(std::string(folder) + "/xpc.sock", ::geteuid(), delegate);
        listener.resume();
        auto client = xpc::XpcClient::connect(std::string(folder) + "/xpc.sock");
        for (auto _ : state) {
            const auto begin = std::chrono::steady_clock::now();
            const auto answer = client->call(VPNHelperProtocol::statusWithReply, std::nullopt);
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
            if (!answer.value) std::abort();
        }
        client->close();
    }
    std::filesystem::remove_all(folder);

    latencies = sorted(std::move(latencies));
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_StatusRoundTripOverTheServiceListener)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
