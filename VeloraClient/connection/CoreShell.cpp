/*
 * Builds command texts and runs none of them. launchCommand wraps the whole watchdog script as one
 * quoted word, so paths already quoted inside it are quoted a second time. The running script
 * talks through files in its folder: it leaves markers there and watches for "stop", and
 * "config.json" must be in place before it starts the core.
 */
#include "VeloraClient/connection/CoreShell.h"

#include <array>

namespace velora::CoreShell {

// Nothing can be escaped inside single quotes, so each one closes the word, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// One pass over the input, so the backslashes added here are not escaped again.
std::string appleScriptQuote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
            case '\\':
                quoted += "\\\\";
                break;
            case '"':
                quoted += "\\\"";
                break;
            case '\n':
                quoted += "\\n";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string installationCommand(std::string_view script, std::string_view bundle, std::uint32_t userID,
                                bool reenableDisabled) {
    std::string command =
        "/bin/sh " + shellQuote(script) + " install " + shellQuote(bundle) + " " + std::to_string(userID);
    if (reenableDisabled) command += " --reenable-disabled";
    return command;
}

std::string removalCommand(std::string_view script) {
    return "/bin/sh " + shellQuote(script) + " uninstall";
}

// The command is already quoted for the shell; this outer layer is undone by AppleScript before
// the shell sees it.
std::string administratorStatement(std::string_view command) {
    return "do shell script " + appleScriptQuote(command) + " with administrator privileges";
}

// The exit trap is set before the first check of "stop" and the parent, so even an early exit
// removes "config.json" and leaves "done"; only a failed cd comes before it. A signal becomes an
// exit and so runs cleanup too. "started" appears only if the core survives its first second, and
// the loop then checks once a second.
std::string watchdog(std::string_view core, std::string_view folder, std::int32_t parent) {
    const std::string pid = std::to_string(parent);
    // The size must follow the number of lines: a larger one would add empty lines at the end, a
    // smaller one does not compile.
    const std::array<std::string, 25> lines = {
        "umask 077",
        "cd " + shellQuote(folder) + " || exit 1",
        "/usr/bin/touch launched",
        "child=''",
        "cleanup() {",
        "    trap '' INT TERM HUP",
        "    if [ -n \"$child\" ]; then",
        "        /bin/kill -TERM \"$child\" 2>/dev/null",
        "        wait \"$child\" 2>/dev/null",
        "    fi",
        "    /bin/rm -f config.json",
        "    /usr/bin/touch done",
        "}",
        "trap cleanup EXIT",
        "trap 'exit 0' INT TERM HUP",
        "[ ! -f stop ] || exit 0",
        "/bin/kill -0 " + pid + " 2>/dev/null || exit 0",
        shellQuote(core) + " run -c config.json >core.log 2>&1 &",
        "child=$!",
        "/bin/sleep 1",
        "/bin/kill -0 \"$child\" 2>/dev/null || exit 1",
        "/usr/bin/touch started",
        "while /bin/kill -0 " + pid + " 2>/dev/null && [ ! -f stop ] && /bin/kill -0 \"$child\" 2>/dev/null; do",
        "    /bin/sleep 1",
        "done",
    };
    std::string script;
    for (const auto& line : lines) {
        if (!script.empty()) script += '\n';
        script += line;
    }
    return script;
}

// An ignored signal stays ignored in the started shell. The log is opened before the script runs,
// so the folder must already exist.
std::string launchCommand(std::string_view core, std::string_view folder, std::int32_t parent) {
    return "trap '' HUP; /bin/sh -c " + shellQuote(watchdog(core, folder, parent)) + " >" +
           shellQuote(std::string(folder) + "/supervisor.log") + " 2>&1 </dev/null &";
}

}  // namespace velora::CoreShell
