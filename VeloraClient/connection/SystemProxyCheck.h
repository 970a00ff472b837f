#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/Task.h"

// Whether the system's effective proxies send HTTP, HTTPS and SOCKS to the core's local port. Only
// observes: changes nothing, logs nothing.
namespace velora::SystemProxyCheck {

// One check of the proxies published in the dynamic store under `systemRoot`. Never fails: a
// missing or malformed entry is false.
bool isActive(std::int64_t port, const std::filesystem::path& systemRoot = "/");

// Up to ten checks with 200 ms pauses and one final check. Throws only CancellationError, from a
// pause of a cancelled task.
Task<bool> waitUntilActive(std::int64_t port, std::filesystem::path systemRoot = "/");

}  // namespace velora::SystemProxyCheck
