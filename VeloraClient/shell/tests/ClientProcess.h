#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using GSubprocess = struct _GSubprocess;

namespace velora::testing {

// A program run as a child with a given environment, its end seen on the default GLib context (the
// tray host's loop), so a test waits for it with the host's runUntil. Killed when dropped.
class ClientProcess {
public:
    ClientProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() const { return end_->ended; }
    // The exit status once the child has exited normally.
    std::optional<int> exitStatus() const { return end_->status; }
    void signal(int number) const;

    // "VmRSS" of /proc/<pid>/status and "Pss" of smaps_rollup, in KiB (0 when unreadable).
    double residentKiB() const;
    double proportionalKiB() const;
    // Whether a mapped file's name contains `fragment`.
    bool maps(const std::string& fragment) const;

private:
    struct End {
        bool ended = false;
        std::optional<int> status;
    };
    GSubprocess* process_ = nullptr;
    pid_t pid_ = 0;
    std::shared_ptr<End> end_ = std::make_shared<End>();
};

}  // namespace velora::testing
