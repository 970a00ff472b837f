#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velora {

// A process's /proc/<process>/cgroup text ("self" for this one); throws when it cannot be read.
using CgroupReader = std::function<std::string(const std::string& process)>;
std::string readCgroupFile(const std::string& process);

// The service's stop (`VeloraHelper --stop <pid>`, the unit's ExecStop): asks the running helper
// to stop with SIGTERM and returns once it has ended. The service manager signals the rest of the
// unit's group only after this, so the helper ends its core itself, in its own order, as when a
// client stops; when the helper dies any other way, the manager signals the core at once and it
// puts its own routing back. The number is the manager's record of the helper, which may have died
// and been reaped since, the number taken by another process: only a process in this stop's own
// group (the unit's) is signalled. Gives the exit status: 0 when the helper has ended (or none was
// given, or the number is no longer one of the unit's), 1 when it is still running at `bound` or
// cannot be signalled or placed (this stop's own group unknown, a group file unreadable while it
// runs).
int stopService(std::string_view pid, std::chrono::milliseconds bound, const CgroupReader& readCgroup = readCgroupFile);

// Whether two /proc/<pid>/cgroup texts put their processes in the same group of the service
// manager's own hierarchy: the unified one ("0::<path>"), else, where the system has only v1
// hierarchies, the manager's named one ("<n>:name=systemd:<path>"), which also decides where the
// unified one holds every process at its root ("0::/", a v1 system's). A root ("/") on either line
// tells nothing of a unit: false when a text has no line that does.
bool sameServiceGroup(std::string_view ours, std::string_view theirs);

}  // namespace velora
