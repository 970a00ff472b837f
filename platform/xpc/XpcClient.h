#pragma once

#include "platform/socket/FramedSocket.h"
#include "runtime/Bytes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velora::xpc {

// The client's end of a service connection, one call at a time: each call sends its message and
// waits for the reply with the same id, both within the call's one deadline.
class XpcClient {
public:
    struct Answer {
        bool value = false;
        std::string message;
        bool operator==(const Answer&) const = default;
    };

    enum class Failure { connect, invalidated, timeout };
    struct Error : std::runtime_error {
        Failure failure;
        explicit Error(Failure f) : std::runtime_error("service connection failure"), failure(f) {}
    };

    static constexpr std::chrono::seconds defaultTimeout{15};

    // Throws Error(connect) when nothing accepts connections at the endpoint.
    static std::unique_ptr<XpcClient> connect(const std::filesystem::path& endpoint);

    // Throws Error(invalidated) when the service ended the connection, Error(timeout) when no reply
    // came in time (the connection is then unusable).
    Answer call(std::string_view selector, std::optional<Bytes> data,
                std::chrono::milliseconds timeout = defaultTimeout);

    // Ends the connection; the service sees end of input.
    void close();

private:
    explicit XpcClient(UniqueFd socket) : stream_(std::move(socket)) {}

    socket::FramedSocket stream_;
    std::mutex callLock_;
    std::int64_t nextId_ = 1;
};

}  // namespace velora::xpc
