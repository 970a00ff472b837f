/*
 * Runs a dbus-daemon as a child process and hands out connections to it. Both constructors go
 * through one start routine, which spawns the daemon and reads its address from its standard
 * output; connecting, exporting the address and removing the socket file all work from that
 * address. Pausing and resuming act on the process itself with signals, and destruction resumes it
 * before ending it.
 */
#include "testsupport/bus/PrivateBus.h"

#include <gio/gio.h>
#include <sys/prctl.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace velora::testing {

PrivateBus::PrivateBus() {
    start("--session");
}

PrivateBus::PrivateBus(const std::filesystem::path& configuration) {
    start("--config-file=" + configuration.string());
}

void PrivateBus::start(const std::string& configurationArgument) {
    GError* error = nullptr;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
    // The daemon ends with the test, even when the test is killed.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    // With --nofork the spawned process stays the daemon itself, so later signals and waits reach
    // it.
    daemon_ = g_subprocess_launcher_spawn(launcher, &error, "dbus-daemon", configurationArgument.c_str(), "--nofork",
                                          "--print-address=1", nullptr);
    g_object_unref(launcher);
    if (!daemon_) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start dbus-daemon: " + message);
    }
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    gsize length = 0;
    // Blocks until the daemon prints its address, or gives null if it exits first.
    char* line = g_data_input_stream_read_line(lines, &length, nullptr, nullptr);
    g_object_unref(lines);
    if (!line || length == 0) {
        g_free(line);
        // A constructor that throws gets no destructor call, so the child is ended, reaped and
        // released here.
        g_subprocess_force_exit(daemon_);
        g_subprocess_wait(daemon_, nullptr, nullptr);
        g_object_unref(daemon_);
        throw std::runtime_error("dbus-daemon printed no address");
    }
    address_ = line;
    g_free(line);
}

PrivateBus::~PrivateBus() {
    // A stopped process acts on SIGTERM only once continued, so without this the wait below would
    // hang on a paused bus.
    resume();
    g_subprocess_send_signal(daemon_, SIGTERM);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
    // A daemon signalled before it set up its handlers ends without removing its socket file.
    const auto path = address_.find("unix:path=");
    if (path != std::string::npos) {
        // For "unix:path=/tmp/bus,guid=1f", start is 10 and the comma is at 18, giving "/tmp/bus";
        // without a comma the rest of the text is taken.
        const auto start = path + std::string_view("unix:path=").size();
        std::error_code ignored;
        std::filesystem::remove(address_.substr(start, address_.find(',', start) - start), ignored);
    }
}

void PrivateBus::pause() const {
    g_subprocess_send_signal(daemon_, SIGSTOP);
    // Stopped once the kernel says so, not when the signal is sent.
    const std::string stat = std::string("/proc/") + g_subprocess_get_identifier(daemon_) + "/stat";
    for (int look = 0; look < 1000; ++look) {
        std::ifstream file(stat);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        // In "812 (dbus-daemon) S 1" the state letter is two past the last ')'; searching from the
        // end copes with parentheses inside the name.
        const auto name = text.rfind(')');
        if (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'T') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("the bus did not stop");
}

void PrivateBus::resume() const {
    g_subprocess_send_signal(daemon_, SIGCONT);
}

void PrivateBus::becomeSessionBus() const {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
}

// Each call opens a connection of its own, not GLib's shared one, and the caller owns the
// reference.
GDBusConnection* PrivateBus::connect() const {
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GError* error = nullptr;
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
    if (!connection) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot connect to the private bus: " + message);
    }
    return connection;
}

}  // namespace velora::testing
