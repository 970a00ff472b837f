#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Texts for shells: quoting, and the supervisor that runs the core detached in a private folder.
namespace velora::CoreShell {

// One POSIX shell word whatever `text` holds: single quotes around it, each single quote inside
// written as '\''.
std::string shellQuote(std::string_view text);

// An AppleScript string literal: backslashes doubled, then double quotes and line feeds escaped.
std::string appleScriptQuote(std::string_view text);

// The installation as one shell command line: the script, "install", the bundle and the user id,
// and "--reenable-disabled" when asked; each path one quoted word.
std::string installationCommand(std::string_view script, std::string_view bundle, std::uint32_t userID,
                                bool reenableDisabled);
// The removal as one shell command line.
std::string removalCommand(std::string_view script);
// A shell command line run with administrator rights as the script runner's one statement. The
// installer never runs these texts: it passes argv to the elevation layer. They stay for the
// diagnostics and tests that show what the command would be.
std::string administratorStatement(std::string_view command);

// The supervisor script: starts `core` on "config.json" of `folder`, leaves the markers "launched",
// "started" and "done", and stops the core when `parent` ends, a "stop" file appears or the core
// dies. 25 lines, no final line feed.
std::string watchdog(std::string_view core, std::string_view folder, std::int32_t parent);

// The shell command that starts the supervisor in the background, ignoring hang-ups, with its
// output in "supervisor.log" of the folder.
std::string launchCommand(std::string_view core, std::string_view folder, std::int32_t parent);

}  // namespace velora::CoreShell
