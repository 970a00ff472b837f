/*
 * Runs a program as a GLib child process and reads its memory figures and mappings from /proc. The
 * constructor spawns it and starts an asynchronous wait, whose callback fills the shared End
 * record when the default main context is iterated. Without such iteration ended() stays false
 * even after the child has gone. The destructor kills a child not yet seen to end and waits for
 * it, so none is left running.
 */
#include "VeloraClient/shell/tests/ClientProcess.h"

#include <gio/gio.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velora::testing {
namespace {

double kibField(const std::string& file, const std::string& name) {
    std::ifstream input(file);
    for (std::string line; std::getline(input, line);) {
        // The match is anchored at the line start and includes the colon, so "Pss" does not pick
        // up "Pss_Anon:". strtod skips the padding and stops at the unit: "VmRSS:   1234 kB" gives
        // 1234.
        if (line.rfind(name + ":", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
    }
    return 0;
}

}  // namespace

ClientProcess::ClientProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    std::vector<const char*> variables;
    for (const auto& entry : environment) variables.push_back(entry.c_str());
    variables.push_back(nullptr);
    // This replaces the whole environment, so the child sees nothing of the test's own variables.
    // The array must end in a null pointer.
    g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(variables.data()));
    // A client left behind by a crashed test must not stay in the tray of the next one.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    std::vector<const char*> argv{program.c_str()};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!process_) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start " + program.string() + ": " + message);
    }
    pid_ = static_cast<pid_t>(std::stol(g_subprocess_get_identifier(process_)));
    g_subprocess_wait_async(
        process_, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The callback owns this heap-held shared_ptr. It keeps End alive when the wait
            // finishes after the ClientProcess has been destroyed.
            std::unique_ptr<std::shared_ptr<End>> end(static_cast<std::shared_ptr<End>*>(data));
            auto* process = G_SUBPROCESS(source);
            if (!g_subprocess_wait_finish(process, result, nullptr)) return;
            (*end)->ended = true;
            // A child killed by a signal counts as ended but leaves the status empty.
            if (g_subprocess_get_if_exited(process)) (*end)->status = g_subprocess_get_exit_status(process);
        },
        std::make_unique<std::shared_ptr<End>>(end_).release());
}

ClientProcess::~ClientProcess() {
    if (!end_->ended) g_subprocess_force_exit(process_);
    // Blocks until the child is really gone, since the kill only requests its end.
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
}

void ClientProcess::signal(int number) const {
    g_subprocess_send_signal(process_, number);
}

double ClientProcess::residentKiB() const {
    return kibField("/proc/" + std::to_string(pid_) + "/status", "VmRSS");
}

double ClientProcess::proportionalKiB() const {
    return kibField("/proc/" + std::to_string(pid_) + "/smaps_rollup", "Pss");
}

bool ClientProcess::maps(const std::string& fragment) const {
    std::ifstream input("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(input, line);) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

}  // namespace velora::testing
