#include "VeloraHelper/DaemonOptions.h"
#include "VeloraHelper/HelperDaemon.h"

#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    auto options = velora::DaemonOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) ::_exit(1);
    velora::runHelperDaemon(*options);
}
