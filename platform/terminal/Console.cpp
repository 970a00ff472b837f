/*
 * Writes command-line output: results through buffered stdio, errors straight to the descriptor.
 */
#include "platform/terminal/Console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace velora::terminal {
namespace {

class StandardOutput final : public Console {
public:
    void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
    void flush() override { std::fflush(stdout); }
};

}  // namespace

Console& Console::standardOutput() {
    static StandardOutput console;
    return console;
}

void Console::writeLine(std::string_view text) {
    // Text and newline are joined first, so they reach write() in one call.
    std::string line(text);
    line += '\n';
    write(line);
}

void writeError(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        // An interrupted write is retried and a partial one continues with the rest; other
        // failures drop what remains.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace velora::terminal
