#pragma once

#include "VeloraClient/account/ClientDeviceInformation.h"

namespace velora::testing {

// A device record as a login request carries it, without the keychain behind it.
inline ClientDeviceInformation serviceDevice() {
    ClientDeviceInformation device;
    device.installation_id = "v1.sealed-installation-identity";
    device.os_version = "13.0.0";
    device.os_arch = "x64";
    device.app_arch = "x64";
    device.ram_total_bytes = 8ull << 30;
    device.ram_source = "sysctl";
    device.app_version = "2.4.1";
    return device;
}

}  // namespace velora::testing
