// Reads what a self-verification run reads, in the same order, and shows what arrived.
#include <algorithm>
#include <string>

#include "platform/terminal/Console.h"
#include "platform/terminal/TerminalInput.h"

using namespace velora::terminal;

namespace {
std::string shown(const std::optional<std::string>& value) {
    return value ? "[" + *value + "]" : "none";
}
}  // namespace

int main() {
    auto& console = Console::standardOutput();
    console.write("Test email: ");
    console.flush();
    auto line = readLine();
    auto secret = readSecret("Test password: ");
    // Reversed, so that the typed secret itself never appears on the screen.
    if (secret) std::reverse(secret->begin(), secret->end());
    console.writeLine("line=" + shown(line) + " secret=" + shown(secret));
    console.flush();
    auto after = readLine();
    console.writeLine("after=" + shown(after));
    return 0;
}
