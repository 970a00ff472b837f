#include "VeloraHelper/DaemonOptions.h"
#include "VeloraHelper/HelperDaemon.h"
#include "VeloraHelper/HelperTimings.h"
#include "VeloraHelper/ServiceStop.h"

#include <malloc.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // The unit's ExecStop: `--stop $MAINPID`, the number left out when the helper has ended.
    if (argc >= 2 && argc <= 3 && std::string_view(argv[1]) == "--stop")
        return velora::stopService(argc == 3 ? argv[2] : "", velora::HelperTimings{}.serviceStopBound);
    // A fixed threshold keeps glibc from raising it after a big block is freed, so every block of a
    // megabyte or more (a bus message) is mapped on its own and handed back when freed, on any thread.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    auto options = velora::DaemonOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) ::_exit(1);
    velora::runHelperDaemon(*options);
}
