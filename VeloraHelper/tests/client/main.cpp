// A helper client for the daemon's tests, driven line by line on standard input:
//   start <base64>   stop   status   close   connect   announce <length>
// Each call answers one line on standard output: "ok <0|1> <message>" or "error <kind>".
// `announce` opens a further raw connection, sends only a frame header announcing `length` bytes and
// keeps the connection silent: "ok 1 read" once the daemon has taken the header, "ok 0 closed" when it
// closed the connection instead.
// Started as `helper-test-client xpc <endpoint>` or `helper-test-client legacy <socket> <requirement>`.
#include "VeloraHelper/tests/CallLimits.h"
#include "VeloraShared/HelperProtocol/VPNHelperProtocol.h"
#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "platform/crypto/Base64.h"
#include "platform/xpc/XpcClient.h"
#include "runtime/UniqueFd.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace velora;

struct Answer {
    bool value;
    std::string message;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Answer call(const std::string& operation, std::optional<Bytes> configuration) = 0;
};

class XpcConnection : public Connection {
public:
    explicit XpcConnection(const std::string& endpoint) : client_(xpc::XpcClient::connect(endpoint)) {}
    Answer call(const std::string& operation, std::optional<Bytes> configuration) override {
        const std::string_view selector = operation == "start"  ? VPNHelperProtocol::startWithConfiguration
                                          : operation == "stop" ? VPNHelperProtocol::stopWithReply
                                                                : VPNHelperProtocol::statusWithReply;
        xpc::XpcClient::Answer answer = client_->call(selector, std::move(configuration), testing::clientCallLimit);
        return {answer.value, answer.message};
    }

private:
    std::unique_ptr<xpc::XpcClient> client_;
};

class LegacyConnection : public Connection {
public:
    LegacyConnection(const std::string& path, const std::string& requirement)
        : channel_(LegacyRPCChannel::connect(path, 0, requirement, timing())) {}
    Answer call(const std::string& operation, std::optional<Bytes> configuration) override {
        auto kind = operation == "start"  ? LegacyOperation::start
                    : operation == "stop" ? LegacyOperation::stop
                                          : LegacyOperation::status;
        LegacyReply reply = channel_->request(LegacyRequest(kind, std::move(configuration)));
        return {reply.value, reply.message};
    }

private:
    static LegacyRPCChannel::Timing timing() {
        LegacyRPCChannel::Timing timing;
        timing.request = std::chrono::duration<double>(testing::clientCallLimit).count();
        return timing;
    }
    std::shared_ptr<LegacyRPCChannel> channel_;
};

// A silent peer: what it announced never follows.
std::string announce(const std::string& path, std::uint32_t length, std::vector<UniqueFd>& kept) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path) return "error socket";
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return "error connect";
    const std::uint8_t header[4] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                                    std::uint8_t(length)};
    if (::send(fd.get(), header, sizeof header, MSG_NOSIGNAL) != sizeof header) return "ok 0 closed";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Nothing is ever sent to a silent peer: readable means closed.
        auto closed = [&](int wait) {
            pollfd entry{fd.get(), POLLIN, 0};
            return ::poll(&entry, 1, wait) > 0;
        };
        if (closed(10)) return "ok 0 closed";
        // A connection closed unread drops the header too, so the count alone does not tell.
        int unread = 0;
        if (::ioctl(fd.get(), SIOCOUTQ, &unread) == 0 && unread == 0) {
            if (closed(0)) return "ok 0 closed";
            kept.push_back(std::move(fd));
            return "ok 1 read";
        }
    }
    return "error unread";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string transport = argv[1];
    auto connect = [&]() -> std::unique_ptr<Connection> {
        if (transport == "xpc") return std::make_unique<XpcConnection>(argv[2]);
        return std::make_unique<LegacyConnection>(argv[2], argc > 3 ? argv[3] : "");
    };

    std::unique_ptr<Connection> connection;
    std::vector<UniqueFd> silent;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        try {
            if (command == "announce") {
                std::cout << announce(argv[2], static_cast<std::uint32_t>(std::stoul(argument)), silent) << std::endl;
            } else if (command == "connect") {
                connection = connect();
                std::cout << "ok 1 connected" << std::endl;
            } else if (command == "close") {
                connection.reset();
                std::cout << "ok 1 closed" << std::endl;
            } else {
                std::optional<Bytes> configuration;
                if (command == "start") configuration = crypto::base64DecodeStrict(argument).value_or(Bytes{});
                if (!connection) connection = connect();
                Answer answer = connection->call(command, std::move(configuration));
                std::cout << "ok " << (answer.value ? 1 : 0) << " " << answer.message << std::endl;
            }
        } catch (const std::exception& error) {
            connection.reset();
            std::cout << "error " << error.what() << std::endl;
        }
    }
    return 0;
}
