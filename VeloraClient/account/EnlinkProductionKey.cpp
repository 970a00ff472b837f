/*
 * Hands out the build's link key from one string made on first use.
 */
#include "VeloraClient/account/EnlinkProductionKey.h"

#include "build/BuildSettings.h"

namespace velora::EnlinkProductionKey {

const std::string& base64() {
    static const std::string key(BuildSettings::enlinkKey);
    return key;
}

}  // namespace velora::EnlinkProductionKey
