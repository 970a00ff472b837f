#include "VeloraHelper/StoreToolServices.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>

#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/InstalledProgram.h"
#include "platform/desktopproxy/ProxyStoreKind.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/process/MemoryInput.h"
#include "platform/process/OutputCapture.h"
#include "platform/process/Process.h"

namespace velora {

namespace {

namespace protocol = desktopproxy::StoreToolProtocol;
using desktopproxy::DescriptorShortage;
using protocol::Verb;

// Why the tool could not be started: a want of descriptors is thrown as such, and anything else
// gives no answer.
std::nullopt_t startFailed(const std::exception& error) {
    if (DescriptorShortage::caused(error)) throw DescriptorShortage();
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> StoreToolServices::home() const {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(user_, &entry, buffer.data(), buffer.size(), &found);
    // The password database's files could not be opened: the user may well have a home.
    if (DescriptorShortage::is(error)) throw DescriptorShortage();
    if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::vector<std::string> StoreToolServices::present() const {
    std::vector<std::string> stores;
    // Only whether each is there: its contents are read by the tool, as the user.
    const auto folder = home();
    for (const auto* store : desktopproxy::ProxyStoreKind::all()) {
        if (store->present(folder ? *folder / ".config" : std::filesystem::path())) stores.emplace_back(store->name);
    }
    return stores;
}

std::optional<plist::PlistDict> StoreToolServices::read(const std::string& id) const {
    const auto* store = desktopproxy::ProxyStoreKind::named(id);
    if (!store) return std::nullopt;
    auto output = runTool(protocol::command(Verb::read, *store));
    return output ? protocol::valuesIn(*output) : std::nullopt;
}

std::optional<plist::PlistDict> StoreToolServices::readKeys(const std::string& id,
                                                            const std::vector<std::string>& keys) const {
    const auto* store = desktopproxy::ProxyStoreKind::named(id);
    if (!store) return std::nullopt;
    // The names go on the tool's input, like everything else it is given.
    auto output = runTool(protocol::command(Verb::readKeys, *store), toBytes(protocol::keysRequest(keys)));
    return output ? protocol::valuesIn(*output) : std::nullopt;
}

std::optional<std::vector<std::string>> StoreToolServices::write(const std::string& id,
                                                                 const plist::PlistDict& change) const {
    const std::string xml = plist::toXml(change);
    if (xml.size() > protocol::maximumRequestBytes) {
        // Refused before the tool runs: nothing of it was written.
        auto refused = desktopproxy::StoreChange::fromPlist(change);
        return refused ? std::optional(refused->keys()) : std::nullopt;
    }
    const auto* store = desktopproxy::ProxyStoreKind::named(id);
    if (!store) return std::nullopt;
    auto output = runTool(protocol::command(Verb::write, *store), toBytes(xml));
    // The keys it did not write; anything else tells nothing of how the write ended.
    return output ? protocol::unwrittenIn(*output) : std::nullopt;
}

bool StoreToolServices::mayStart() const {
    std::size_t stuck = 0;
    {
        std::lock_guard guard(stuckLock_);
        std::erase_if(stuck_, [](const auto& child) { return child->isReaped(); });
        stuck = stuck_.size();
    }
    if (stuck < stuckLimit) return true;
    std::optional<std::filesystem::path> folder;
    try {
        folder = home();
    } catch (const DescriptorShortage&) {
        // Only the log line goes without the home's name: the tool is refused all the same.
    }
    log_.error("the proxy store tool is not started for uid " + std::to_string(user_) + ": " + std::to_string(stuck) +
               " earlier runs are still stuck, in reads that no kill ends, under its home " +
               (folder ? folder->string() : std::string("(unknown)")) + ", which does not answer");
    return false;
}

std::optional<std::string> StoreToolServices::runTool(std::vector<std::string> arguments, ByteView input) const {
    const auto limit = stop_->cap(deadline_);
    if (limit <= std::chrono::milliseconds::zero() || !mayStart()) return std::nullopt;
    // Checked through the descriptor that is then run: root-owned folder and file, validly signed.
    // Opened here, never through a link, so that a want of descriptors is told from a tool that
    // fails its checks.
    const auto folder = paths_.helperFolder();
    UniqueFd tool;
    try {
        tool = files::open(folder / toolName, O_RDONLY);
    } catch (const std::exception& error) {
        return startFailed(error);
    }
    auto hash = codesign::codeDirectoryHash(tool.get(), true);
    if (!hash || !codesign::isInstalledProgram(folder, tool.get(), codesign::Requirement(*hash))) return std::nullopt;

    std::vector<std::string> argv = {"--uid", std::to_string(user_), "--system-root", paths_.systemRoot().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::shared_ptr<process::Process> child;
    try {
        child = process::Process::make(std::move(tool), (folder / toolName).string(), std::move(argv));
        if (!input.empty()) child->setStandardInput(process::memoryInput(input));
    } catch (const std::exception& error) {
        return startFailed(error);
    }
    // Nothing of the helper's environment reaches a program that starts as root; the tool sets up
    // the user's own once it has become them.
    child->setEnvironment({"PATH=/usr/bin:/bin"});
    child->setTimeLimit(limit);
    child->setKillGrace(killGrace_);
    // What the tool starts (a session bus of its own, the services that bus starts) is ended with
    // it, by the deadline or the cap.
    child->leadOwnProcessGroup();
    auto ran = std::make_shared<std::promise<process::CapturedRun>>();
    auto result = ran->get_future();
    try {
        process::captureOutput(child, outputCap, [ran](process::CapturedRun run) { ran->set_value(std::move(run)); });
    } catch (const std::exception& error) {
        return startFailed(error);
    }
    // Bounded: the time limit kills the child at the deadline, a child the kill cannot end is given
    // up a grace later, and what the tool started cannot hold the output open past that.
    const auto run = result.get();
    if (!child->isReaped()) {
        std::lock_guard guard(stuckLock_);
        stuck_.push_back(child);
    }
    if (run.overflowed || run.signaled || run.status != 0) return std::nullopt;
    return toString(run.output);
}

}  // namespace velora
