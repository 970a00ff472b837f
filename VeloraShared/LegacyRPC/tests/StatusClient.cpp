// A client program for tests of the server's peer checks: its signed, changed and unsigned copies
// connect to the socket given as the only argument and ask for the status.
//   exit 0  a reply came ("<value> <message>" on standard output)
//   exit 3  the server closed the connection
//   exit 4  anything else went wrong
#include <sys/socket.h>

#include <cstdio>
#include <exception>

#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "platform/socket/SocketIO.h"

int main(int argc, char** argv) {
    using namespace velora;
    if (argc != 2) return 4;
    try {
        const sockaddr_un address = LegacyRPCChannel::address(argv[1]);
        auto socket = socket::makeLocalStreamSocket();
        if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return 4;
        }
        LegacyRPCChannel channel(std::move(socket));
        const LegacyReply reply = channel.request(LegacyRequest(LegacyOperation::status));
        std::printf("%d %s\n", reply.value ? 1 : 0, reply.message.c_str());
        return 0;
    } catch (const LegacyRPCError& error) {
        return error == LegacyRPCError::closed ? 3 : 4;
    } catch (const std::exception&) {
        return 4;
    }
}
