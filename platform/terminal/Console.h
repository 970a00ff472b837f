#pragma once

#include <string_view>

namespace velora::terminal {

// Where a command-line run writes its result lines. Lines are written in order and reach the
// reader only at `flush()` or when the process ends, so a run flushes exactly where its output
// must be seen at once (a prompt, a final line).
class Console {
public:
    virtual ~Console() = default;

    // Standard output through stdio: fully buffered on a pipe, line-buffered on a terminal.
    static Console& standardOutput();

    virtual void write(std::string_view text) = 0;
    void writeLine(std::string_view text);
    virtual void flush() = 0;
};

// Standard error, unbuffered.
void writeError(std::string_view text);

}  // namespace velora::terminal
