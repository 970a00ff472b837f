// A helper client for the daemon's tests, driven line by line on standard input:
//   start <base64>   stop   status   close   connect
// Each call answers one line on standard output: "ok <0|1> <message>" or "error <kind>".
// Started as `helper-test-client xpc <endpoint>` or `helper-test-client legacy <socket> <requirement>`.
#include "VeloraShared/HelperProtocol/VPNHelperProtocol.h"
#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "platform/crypto/Base64.h"
#include "platform/xpc/XpcClient.h"

#include <unistd.h>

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
        xpc::XpcClient::Answer answer = client_->call(selector, std::move(configuration));
        return {answer.value, answer.message};
    }

private:
    std::unique_ptr<xpc::XpcClient> client_;
};

class LegacyConnection : public Connection {
public:
    LegacyConnection(const std::string& path, const std::string& requirement)
        : channel_(LegacyRPCChannel::connect(path, 0, requirement)) {}
    Answer call(const std::string& operation, std::optional<Bytes> configuration) override {
        auto kind = operation == "start"  ? LegacyOperation::start
                    : operation == "stop" ? LegacyOperation::stop
                                          : LegacyOperation::status;
        LegacyReply reply = channel_->request(LegacyRequest(kind, std::move(configuration)));
        return {reply.value, reply.message};
    }

private:
    std::shared_ptr<LegacyRPCChannel> channel_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string transport = argv[1];
    auto connect = [&]() -> std::unique_ptr<Connection> {
        if (transport == "xpc") return std::make_unique<XpcConnection>(argv[2]);
        return std::make_unique<LegacyConnection>(argv[2], argc > 3 ? argv[3] : "");
    };

    std::unique_ptr<Connection> connection;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        try {
            if (command == "connect") {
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
