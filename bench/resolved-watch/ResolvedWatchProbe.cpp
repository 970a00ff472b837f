// The helper's watch on the name servers, alone in a process, for the figures of what other users'
// messages on the system bus cost it: connected to the bus below the given root, it reads resolved's
// servers again at each change, as a connection's tunnel DNS does, and prints them as one line.
#include <poll.h>

#include <cstdio>
#include <string>

#include "platform/netconfig/NameServerWatch.h"

int main(int argc, char** argv) {
    using namespace velora::netconfig;
    if (argc != 2) return 2;
    NameServerWatch watch(argv[1]);
    if (watch.connectBus(ResolvedLinks::within()) != NameServerWatch::Bus::connected) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        pollfd readable{watch.descriptor(), POLLIN, 0};
        if (::poll(&readable, 1, -1) != 1) continue;
        const auto changes = watch.consume();
        if (changes.busLost) return 1;
        // As the helper's queue does: the descriptor is left alone while the watch rests.
        if (const auto rest = watch.restAfterLook(); rest.count() > 0)
            ::poll(nullptr, 0, static_cast<int>(rest.count()));
        if (!changes || !watch.bus()) continue;
        const auto servers = watch.bus()->servers();
        std::string line = "servers";
        for (const auto& server : servers.value_or(std::vector<IPAddress>{})) line += " " + server.text();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}
