#pragma once

#include <string>

// The key of the sealed subscription links, supplied with the build.
namespace velora::EnlinkProductionKey {

// 44 characters of standard Base64; read once, then kept for the process.
const std::string& base64();

}  // namespace velora::EnlinkProductionKey
