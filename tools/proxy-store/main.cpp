// Reads or writes one user's desktop proxy settings as that user, as StoreToolProtocol says. The
// helper starts it as root with the user's id; it drops every privilege before it reads anything, so
// no file of the user is ever parsed as root and the user's own session bus is reached as the user.
// A change the store refuses as a whole is written key by key, so that one key the store will not
// take keeps no other from being written. With no session bus of the user (logged out, or a restore
// at boot) a write through that bus runs under a bus of its own: dconf keeps the settings, and they
// apply at the next login.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "UserSession.h"
#include "platform/desktopproxy/ProxyStoreKind.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/desktopproxy/StoreToolProtocol.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/process/MemoryInput.h"

namespace {

using namespace velora;
namespace protocol = desktopproxy::StoreToolProtocol;
using desktopproxy::ProxyStoreKind;
using protocol::Verb;

// Given only by the tool itself, when it runs itself again under a bus of its own.
constexpr const char* privateBusFlag = "--private-bus";
// As much as the helper sends: twice what it reads back, so whatever a store holds can be written
// again.
constexpr std::size_t maximumInputBytes = protocol::maximumRequestBytes;

struct Command {
    uid_t uid = 0;
    std::filesystem::path systemRoot;
    bool privateBus = false;
    Verb verb = Verb::read;
    const ProxyStoreKind* store = nullptr;
};

std::optional<uid_t> parseUid(const std::string& text) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 0xFFFFFFFEul)
        return std::nullopt;
    return static_cast<uid_t>(value);
}

std::optional<Command> parse(const std::vector<std::string>& arguments) {
    Command command;
    std::size_t i = 0;
    bool haveUid = false;
    while (i < arguments.size() && arguments[i].starts_with("--")) {
        if (arguments[i] == privateBusFlag) {
            command.privateBus = true;
            ++i;
            continue;
        }
        if (i + 1 >= arguments.size()) return std::nullopt;
        if (arguments[i] == protocol::uidOption) {
            auto uid = parseUid(arguments[i + 1]);
            if (!uid) return std::nullopt;
            command.uid = *uid;
            haveUid = true;
        } else if (arguments[i] == protocol::systemRootOption) {
            command.systemRoot = arguments[i + 1];
        } else {
            return std::nullopt;
        }
        i += 2;
    }
    if (!haveUid || !command.systemRoot.is_absolute() || i + 2 > arguments.size()) return std::nullopt;
    const auto verb = protocol::verbNamed(arguments[i]);
    command.store = ProxyStoreKind::named(arguments[i + 1]);
    if (!verb || arguments.size() != i + 2 || !command.store) return std::nullopt;
    command.verb = *verb;
    return command;
}

// The keys of the change that could not be written.
std::vector<std::string> writeStore(const ProxyStoreKind& store, const std::filesystem::path& configFolder,
                                    const desktopproxy::StoreChange& change) {
    if (store.writeValues(configFolder, change)) return {};
    std::vector<std::string> unwritten;
    for (const auto& key : change.keys()) {
        if (!store.writeValues(configFolder, change.only(key))) unwritten.push_back(key);
    }
    return unwritten;
}

// The input, from standard input: a property list of at most maximumInputBytes. Says what is wrong
// with anything else.
std::optional<plist::PlistValue> readInput(Bytes& input) {
    Bytes bytes;
    try {
        bytes = files::readAll(STDIN_FILENO, maximumInputBytes);
    } catch (const std::system_error& error) {
        if (error.code().value() == EFBIG)
            std::fprintf(stderr, "VeloraProxyStore: the proxies exceed %zu bytes\n", maximumInputBytes);
        else
            std::fprintf(stderr, "VeloraProxyStore: the proxies cannot be read: %s\n", error.what());
        return std::nullopt;
    }
    try {
        auto value = plist::parse(bytes, maximumInputBytes);
        input = std::move(bytes);
        return value;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VeloraProxyStore: the proxies are not a property list: %s\n", error.what());
    }
    return std::nullopt;
}

// The whole text on standard output.
bool say(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// Runs this program again under a session bus of its own, as the user it already is. Its standard
// input, already read, is handed on in a memory file: the run under the bus reads the same bytes.
[[noreturn]] void rerunWithPrivateBus(const std::filesystem::path& self, const std::vector<std::string>& arguments,
                                      const Bytes& input) {
    try {
        auto file = process::memoryInput(input);
        if (::dup2(file.get(), STDIN_FILENO) < 0) std::_Exit(1);
    } catch (const std::exception&) {
        std::_Exit(1);
    }
    std::vector<std::string> argv = {"dbus-run-session", "--", self.string(), privateBusFlag};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    ::execvp(pointers[0], pointers.data());
    std::_Exit(1);
}

int run(const Command& command, const std::vector<std::string>& arguments) {
    // The program's own path, read while /proc/self is still readable: a process that changed its
    // ids may no longer look at itself there.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return protocol::failed;

    auto user = proxystore::lookUpUser(command.uid);
    if (!user || !proxystore::becomeUser(*user)) return protocol::failed;
    // Under the bus of its own, that bus is the one to use.
    const char* privateAddress = command.privateBus ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : nullptr;
    const std::string ownBus = privateAddress ? privateAddress : "";
    bool bus = proxystore::enterUserEnvironment(*user, command.systemRoot);
    if (command.privateBus) {
        if (ownBus.empty()) return protocol::failed;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ownBus.c_str(), 1);
        bus = true;
    }

    const ProxyStoreKind& store = *command.store;
    // Where a store kept in a file is: the user's own, as the environment it entered says.
    const auto configFolder = user->home / ".config";
    if (command.verb == Verb::read) {
        auto values = store.readValues(configFolder);
        return values && say(plist::toXml(*values)) ? protocol::done : protocol::failed;
    }

    Bytes input;
    auto given = readInput(input);
    if (!given) return protocol::misused;
    if (command.verb == Verb::readKeys) {
        auto keys = protocol::keyNames(*given);
        if (!keys) {
            std::fputs("VeloraProxyStore: the keys are not an array of names\n", stderr);
            return protocol::misused;
        }
        auto values = store.readValues(configFolder);
        return values && say(plist::toXml(protocol::answerOf(*values, *keys))) ? protocol::done : protocol::failed;
    }
    const auto* proxies = given->as<plist::PlistDict>();
    if (!proxies) {
        std::fputs("VeloraProxyStore: the proxies are not a dictionary\n", stderr);
        return protocol::misused;
    }
    auto change = desktopproxy::StoreChange::fromPlist(*proxies);
    if (!change) {
        std::fputs("VeloraProxyStore: the change is not {\"set\": {...}, \"reset\": [...]} of distinct keys\n", stderr);
        return protocol::misused;
    }
    if (!bus && store.writesThroughSessionBus) rerunWithPrivateBus(self, arguments, input);
    return say(protocol::writeAnswer(writeStore(store, configFolder, *change))) ? protocol::done : protocol::failed;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto command = parse(arguments);
    if (!command) {
        std::fputs("usage: VeloraProxyStore --uid <uid> --system-root <root> (read|read-keys|write) (gnome|kde)\n",
                   stderr);
        return protocol::misused;
    }
    return run(*command, arguments);
}
