#include "platform/xpc/XpcClient.h"

#include "platform/xpc/HelperInterface.h"
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace velora::xpc {

std::unique_ptr<XpcClient> XpcClient::connect(const std::filesystem::path& endpoint) {
    const std::string& path = endpoint.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() > 103 || path.find('\0') != std::string::npos) throw Error(Failure::connect);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    files::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw Error(Failure::connect);
    return std::unique_ptr<XpcClient>(new XpcClient(std::move(socket)));
}

XpcClient::Answer XpcClient::call(std::string_view selector, std::optional<Bytes> data,
                                  std::chrono::milliseconds timeout) {
    std::lock_guard guard(callLock_);
    auto deadline = FrameStream::Clock::now() + timeout;
    XpcRequest request{nextId_++, std::string(selector), std::move(data)};
    try {
        stream_.write(request.encode(), deadline);
        for (;;) {
            auto reply = XpcReply::decode(stream_.read(deadline));
            if (!reply) throw Error(Failure::invalidated);
            if (reply->id == request.id) return Answer{reply->value, std::move(reply->message)};
        }
    } catch (const FrameStream::Error& error) {
        throw Error(error.failure == FrameStream::Failure::timeout ? Failure::timeout : Failure::invalidated);
    }
}

XpcClient::Answer XpcClient::start(Bytes configuration) { return call(startSelector, std::move(configuration)); }

XpcClient::Answer XpcClient::stop() { return call(stopSelector, std::nullopt); }

XpcClient::Answer XpcClient::status() { return call(statusSelector, std::nullopt); }

void XpcClient::close() { stream_.shutdown(); }

}  // namespace velora::xpc
