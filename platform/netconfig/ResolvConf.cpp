/*
 * Cuts the text into lines and each line into blank-separated words, all as views that shrink from
 * the front, so nothing is copied but the parsed addresses.
 */
#include "platform/netconfig/ResolvConf.h"

#include <system_error>

#include "platform/files/Files.h"

namespace velora::netconfig::ResolvConf {
namespace {

// Generous: a file of comments around its servers must still be read whole.
constexpr std::size_t maximumSize = 1024 * 1024;

// A carriage return counts as blank, so a line ending in CRLF leaves none on its address.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated word of `line`, which loses it.
std::string_view nextWord(std::string_view& line) {
    std::size_t start = 0;
    while (start < line.size() && isBlank(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !isBlank(line[end])) ++end;
    const auto word = line.substr(start, end - start);
    line.remove_prefix(end);
    return word;
}

}  // namespace

std::vector<IPAddress> nameServers(std::string_view text) {
    std::vector<IPAddress> servers;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final newline `end` is npos, and `end + 1` would wrap to 0, remove nothing and
        // loop forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (nextWord(line) != "nameserver") continue;  // comments start with "#" or ";"
        if (auto address = IPAddress::parse(nextWord(line))) servers.push_back(*address);
    }
    return servers;
}

std::vector<IPAddress> readNameServers(const std::filesystem::path& systemRoot) {
    try {
        return nameServers(toString(files::readAllInRoot(systemRoot, "/etc/resolv.conf", maximumSize)));
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return {};
        throw;
    }
}

}  // namespace velora::netconfig::ResolvConf
