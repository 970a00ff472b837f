#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The parts of the desktop-entry file format an autostart entry needs: reading the main group
// and writing values, the program path of an Exec line quoted so that a session runs exactly it.
namespace velora::loginitems::DesktopEntry {

// The keys of the "[Desktop Entry]" group with their values unescaped (localised keys are left
// out); none when the text is not a desktop entry (no such first group, or a line that is neither
// a comment, a group header nor a key).
std::optional<std::map<std::string, std::string, std::less<>>> parse(std::string_view text);

// Whether the entry says it must not run: "Hidden=true" or "X-GNOME-Autostart-enabled=false".
bool isDisabled(const std::map<std::string, std::string, std::less<>>& keys);

// The program of an unescaped Exec value (its first argument, quotes and "%%" resolved), or none.
std::optional<std::string> program(std::string_view exec);

// A string value as written in the file: backslash, line feed, tab and carriage return escaped.
std::string escapeValue(std::string_view value);

// The Exec value (before `escapeValue`) that runs `path` with no arguments: always quoted, with
// the characters special inside quotes escaped and "%" doubled.
std::string quotedProgram(std::string_view path);

}  // namespace velora::loginitems::DesktopEntry
