#include "platform/terminal/TerminalInput.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "runtime/UniqueFd.h"

namespace velora::terminal {
namespace {

// Reads to "\n" byte by byte, so that nothing past the line is taken from a descriptor that child
// processes may inherit.
std::optional<std::string> readLineFrom(int fd, std::size_t cap) {
    std::string line;
    bool anyByte = false;
    for (;;) {
        char byte = 0;
        ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) {
            if (!anyByte) return std::nullopt;
            break;
        }
        anyByte = true;
        if (byte == '\n') break;
        if (line.size() == cap) return std::nullopt;
        line.push_back(byte);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// What a terminating signal during a secret read needs to put the terminal back. One read at a
// time: the process has one controlling terminal.
volatile sig_atomic_t restoreFd = -1;
termios restoreSettings{};

constexpr std::array terminatingSignals{SIGINT, SIGTERM, SIGHUP};

void restoreAndReraise(int signal) {
    if (restoreFd >= 0) ::tcsetattr(restoreFd, TCSANOW, &restoreSettings);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Echo off for its lifetime, with the terminating signals restoring the terminal first.
class EchoOff {
public:
    EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {
        restoreSettings = saved;
        restoreFd = fd;
        struct sigaction action {};
        action.sa_handler = restoreAndReraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < terminatingSignals.size(); ++i)
            ::sigaction(terminatingSignals[i], &action, &previous_[i]);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSANOW, &silent);
    }
    ~EchoOff() {
        ::tcsetattr(fd_, TCSANOW, &saved_);
        restoreFd = -1;
        for (std::size_t i = 0; i < terminatingSignals.size(); ++i)
            ::sigaction(terminatingSignals[i], &previous_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_;
    std::array<struct sigaction, terminatingSignals.size()> previous_{};
};

}  // namespace

std::optional<std::string> readLine(std::size_t cap) {
    return readLineFrom(STDIN_FILENO, cap);
}

std::optional<std::string> readSecret(std::string_view prompt, std::size_t cap) {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0) return std::nullopt;
    termios saved{};
    if (::tcgetattr(tty.get(), &saved) != 0) return std::nullopt;
    std::optional<std::string> secret;
    {
        // Echo goes off before the prompt shows, so nothing typed after it can echo.
        EchoOff quiet(tty.get(), saved);
        writeAll(tty.get(), prompt);
        secret = readLineFrom(tty.get(), cap);
    }
    writeAll(tty.get(), "\n");
    return secret;
}

}  // namespace velora::terminal
