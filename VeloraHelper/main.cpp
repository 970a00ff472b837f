#include "VeloraHelper/DaemonOptions.h"
#include "VeloraHelper/HelperDaemon.h"

#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A fixed threshold keeps glibc from raising it after a big block is freed, so every block of a
    // megabyte or more (a bus message) is mapped on its own and handed back when freed, on any thread.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    auto options = velora::DaemonOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) ::_exit(1);
    velora::runHelperDaemon(*options);
}
