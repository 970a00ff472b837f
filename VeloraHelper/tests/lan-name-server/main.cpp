// The name server of the booted-unit test's local network: answers every A query over UDP on port 53
// with 10.77.0.99 and appends each query's name, a line each, to the log file it is given, so the
// test sees which names reached the local network. It ends with the process that started it.
//   lan-name-server <log file>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The question's name as dotted text, and the offset just past the question; nullopt-like empty
// offset (0) for a malformed one.
std::size_t readName(const std::uint8_t* packet, std::size_t size, std::string& name) {
    std::size_t at = 12;
    while (at < size) {
        const std::size_t length = packet[at++];
        if (length == 0) return at + 4 <= size ? at + 4 : 0;  // type and class follow
        if (length > 63 || at + length > size) return 0;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(packet + at), length);
        at += length;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lan-name-server <log file>\n");
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("lan-name-server: bind");
        return 1;
    }
    std::ofstream log(argv[1], std::ios::app);
    for (;;) {
        std::uint8_t packet[1500];
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t got =
            ::recvfrom(server, packet, sizeof packet - 16, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (got < 12) continue;
        std::string name;
        const std::size_t end = readName(packet, static_cast<std::size_t>(got), name);
        if (end == 0) continue;
        log << name << std::endl;
        const bool addressQuery = packet[end - 4] == 0 && packet[end - 3] == 1;
        packet[2] = 0x84 | (packet[2] & 0x01);  // a response, authoritative, recursion as asked
        packet[3] = 0x80;                       // recursion available, no error
        packet[6] = 0;
        packet[7] = addressQuery ? 1 : 0;
        for (int i = 8; i < 12; ++i) packet[i] = 0;
        std::size_t length = end;
        if (addressQuery) {
            const std::uint8_t answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 10, 77, 0, 99};
            for (std::uint8_t byte : answer) packet[length++] = byte;
        }
        ::sendto(server, packet, length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
}
