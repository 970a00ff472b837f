/*
 * Builds a temporary system root with an installed helper, runs the daemon from it and drives it
 * through separate client processes that exchange text lines over a socket pair. The installation
 * made by the script is kept on disk under a key of its inputs and copied into each test's root. A
 * test scripts the core, starts the daemon, waits for its endpoint and then asks a client for
 * answers. The daemon's error output and exit status arrive through shared objects filled by
 * callbacks. The desktop user's proxy stores are written and read by running the installed store
 * tool as root.
 */
#include "VeloraHelper/tests/HelperInstallation.h"

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/SystemProxy.h"
#include "VeloraHelper/tests/ServiceConfinement.h"
#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/CodeDirectoryTrailer.h"
#include "platform/codesign/Requirement.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/Sha256.h"
#include "platform/desktopproxy/ProxyStoreKind.h"
#include "platform/desktopproxy/ProxyTranslation.h"
#include "platform/desktopproxy/StoreChange.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/process/MemoryInput.h"
#include "platform/process/Pipe.h"
#include "testsupport/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velora::plist {
// GoogleTest finds this function through the argument's namespace, so it has to stay in
// velora::plist beside PlistValue.
void PrintTo(const PlistValue& value, std::ostream* out) {
    *out << toXml(value);
}
}  // namespace velora::plist

namespace velora::testing {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// The reader's callback and daemonOutput both touch the text, each under the lock. The callback
// holds its own shared pointer, so the buffer lives as long as either side needs it.
struct OutputBuffer {
    std::mutex lock;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const ClientAnswer& answer) {
    if (answer.failure) return out << "failure(" << *answer.failure << ")";
    return out << "(" << (answer.value ? "true" : "false") << ", \"" << answer.message << "\")";
}

// An expected answer. Its failure is empty, so comparing it with a received one also demands that
// the call itself went through.
ClientAnswer answer(bool value, std::string message) {
    return ClientAnswer{value, std::move(message), std::nullopt};
}

// --- HelperClient ---------------------------------------------------------------------------

HelperClient::HelperClient(uid_t uid, const fs::path& program, std::vector<std::string> arguments) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    socket_.reset(pair[0]);
    // The parent's copy of the child's end closes when the constructor returns. If it stayed open,
    // recv on the other end would not report the end of the stream after the client died.
    const UniqueFd childEnd(pair[1]);
    arguments.insert(arguments.begin(), program.string());
    // Both standard input and standard output of the client are the same socket, so requests and
    // replies share one descriptor on this side.
    child_ = std::make_unique<ForkedChild>(uid, uid,
                                           ChildProgram{arguments, {}, {{0, childEnd.get()}, {1, childEnd.get()}}});
}

HelperClient::~HelperClient() = default;

// Sends one request line and reads one reply line. Replies carry no id and are matched by order
// alone, so each request has to be answered before the next one is sent.
ClientAnswer HelperClient::send(const std::string& line, std::chrono::milliseconds timeout) {
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a write to a dead client into an error return; without it SIGPIPE would
    // end the test process. A partial write counts as a lost client too.
    if (::send(socket_.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return ClientAnswer{false, "", "client gone"};
    // One fixed deadline bounds the whole call, also when the reply comes in several pieces.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the socket is read, because an earlier recv may have
        // brought more than one line. What follows the newline stays for the next call.
        auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string reply = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            // "ok 1 2" gives true with the message "2": the digit is at index 3 and the message
            // begins at index 5. "ok 0" has four characters and gives false with an empty message.
            if (reply.rfind("ok ", 0) == 0 && reply.size() >= 4)
                return ClientAnswer{reply[3] == '1', reply.size() > 5 ? reply.substr(5) : "", std::nullopt};
            // A line of another form is passed on word for word as the failure.
            return ClientAnswer{false, "", reply};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return ClientAnswer{false, "", "no answer in time"};
        pollfd entry{socket_.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (got <= 0) return ClientAnswer{false, "", "client gone"};
        buffered_.append(buffer, static_cast<std::size_t>(got));
    }
}

// The configuration is arbitrary bytes while a request is a single line of text, hence the base64
// form.
ClientAnswer HelperClient::start(const Bytes& configuration) {
    return send("start " + crypto::base64Encode(configuration));
}
ClientAnswer HelperClient::stop() {
    return send("stop");
}
ClientAnswer HelperClient::status() {
    return send("status");
}
ClientAnswer HelperClient::announce(std::uint32_t length) {
    return send("announce " + std::to_string(length));
}
// The answer is read, which keeps requests and replies in step, but dropped: a failure to connect
// is not reported here.
void HelperClient::connect() {
    send("connect");
}
void HelperClient::close() {
    send("close");
}

// Waiting after the signal lets a test go on with the client process ended and its connection
// closed by the system.
void HelperClient::kill() {
    child_->signal(SIGKILL);
    child_->wait();
}

// --- HelperInstallation --------------------------------------------------------------------

namespace {

// What the installation script is given: the programs of the bundle, the script and the signing
// tool. A rebuilt one has another identity, and so the next installation is a new one.
std::string installationInputs() {
    // The user id is handed to the script as well, so another id must lead to another
    // installation.
    std::string identity = "uid " + std::to_string(allowedUID) + "\n";
    for (const char* input : {HELPER_TEST_CLIENT_PATH, VELORA_HELPER_PATH, STAND_IN_CORE_PATH, VELORA_PROXY_STORE_PATH,
                              INSTALL_SERVICE_SCRIPT, CODESIGN_TOOL_PATH}) {
        struct stat status {};
        if (::stat(input, &status) != 0) throw std::runtime_error(std::string("missing: ") + input);
        // Device, inode, size and modification time down to the nanosecond identify a file without
        // reading its content.
        identity += std::string(input) + " " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) +
                    " " + std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                    std::to_string(status.st_mtim.tv_nsec) + "\n";
    }
    return identity;
}

// An application bundle holding the client, the helper and the core, installed below `root` by the
// installation script as it installs the real product.
void installInto(const fs::path& root) {
    auto contents = root / "Velora.app/Contents";
    const std::pair<const char*, fs::path> bundle[] = {
        {HELPER_TEST_CLIENT_PATH, contents / "MacOS/VeloraClient"},
        {VELORA_HELPER_PATH, contents / "Library/Helpers/VeloraHelper"},
        {STAND_IN_CORE_PATH, contents / "Resources/VeloraClient_VeloraClient.bundle/Core/sing-box"},
        {VELORA_PROXY_STORE_PATH, contents / "Library/Helpers/VeloraProxyStore"},
    };
    for (const auto& [source, target] : bundle) {
        // copy_file does not create folders, so the target's parent has to exist first.
        files::mkdir(target.parent_path(), 0755, true);
        fs::copy_file(source, target);
        // The copy takes over the permission bits of the build's file; setting them here makes the
        // installed mode independent of the build.
        files::chmod(target, 0755);
    }
    auto installed = runProcess({INSTALL_SERVICE_SCRIPT, "--root", root.string(), "--codesign", CODESIGN_TOOL_PATH,
                                 "install", (root / "Velora.app").string(), std::to_string(allowedUID)},
                                {.timeout = std::chrono::seconds(60)});
    if (!installed.succeeded()) throw std::runtime_error("installation failed: " + installed.err);
}

// The installation is the same for every test of a build, and running the script (a few dozen
// processes, four programs checked) is a large part of a short test. It runs once per build, into
// a root kept beside the build's test programs, and each test copies that root. Test processes run
// side by side: each installs into a folder of its own and renames it into place, and the first one
// there wins. The service unit names the folders of that kept root, not of the test's.
fs::path installedRoot() {
    const fs::path folder = HELPER_INSTALLATIONS_FOLDER;
    // Sixteen hex digits are the first 64 bits of the hash, enough to tell builds apart in a
    // folder name.
    const auto key = crypto::hexEncodeLower(crypto::sha256(toBytes(installationInputs()))).substr(0, 16);
    const fs::path installed = folder / ("installed-" + key);
    // This name comes into being only by the rename below, after the script has succeeded, so a
    // folder found here is complete.
    if (files::isPresent(installed)) return installed;

    files::mkdir(folder, 0755, true);
    std::string pattern = (folder / "staging-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real folder name only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    // mkdtemp makes the folder with mode 0700, and the rename would keep that mode, so it is
    // widened to 0755 before anything is installed.
    const fs::path staging = pattern;
    ::chmod(staging.c_str(), 0755);
    try {
        installInto(staging);
    } catch (...) {
        // A half-made installation is removed before the error goes on to the caller, so failed
        // attempts do not pile up.
        fs::remove_all(staging);
        throw;
    }
    std::error_code error;
    // Renaming onto a folder that is not empty fails, which is how a process learns that another
    // one was faster.
    fs::rename(staging, installed, error);
    if (error) {
        fs::remove_all(staging);
        // With the target present the race was merely lost and the other installation serves as
        // well. Without it the rename failed for another reason, which is reported.
        if (!files::isPresent(installed)) throw std::system_error(error, "keeping the installation");
        return installed;
    }
    // Installations of earlier builds are of no further use.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        // Staging folders are passed over, since another process may still be installing into one.
        // The error code keeps a failed removal from throwing; the installation in use is not
        // affected by it.
        if (name.starts_with("installed-") && entry.path() != installed) fs::remove_all(entry.path(), error);
    }
    return installed;
}

}  // namespace

// The transport chosen here later decides the daemon's system version, the endpoint and the
// client's arguments.
HelperInstallation::HelperInstallation(Transport transport) : transport_(transport) {
    // Owners, modes and times as installed.
    auto copied = runProcess({"cp", "-a", "--", (installedRoot() / ".").string(), root().string()});
    if (!copied.succeeded()) throw std::runtime_error("copying the installation failed: " + copied.err);
}

// The root has to outlast these steps, because signalCore reads the process id from a file in it.
// That holds, as members are destroyed after this body.
HelperInstallation::~HelperInstallation() {
    if (daemonRunning()) {
        signalDaemon(SIGKILL);
        waitForDaemonExit(5s);
    }
    // A core left behind by a killed daemon still runs; its script names where its id is.
    signalCore(SIGKILL);
    outputReader_.reset();
}

fs::path HelperInstallation::helperFolder() const {
    return HelperPaths(root()).helperFolder();
}
fs::path HelperInstallation::serviceUnit() const {
    return root() / "etc/systemd/system" / (std::string(HelperConstants::label) + ".service");
}
fs::path HelperInstallation::socketFolder() const {
    return HelperPaths(root()).socketFolder();
}
fs::path HelperInstallation::clientProgram() const {
    return root() / "Velora.app/Contents/MacOS/VeloraClient";
}
fs::path HelperInstallation::runRoot() const {
    return HelperPaths(root()).runRoot();
}
fs::path HelperInstallation::journal() const {
    return HelperPaths(root()).journal();
}
fs::path HelperInstallation::core() const {
    return helperFolder() / "sing-box";
}
// startDaemon deletes this path and waitUntilServing takes its return as the sign of readiness, so
// it must be the one the daemon creates for the chosen transport.
fs::path HelperInstallation::endpoint() const {
    const HelperPaths paths(root());
    return transport_ == Transport::xpc ? paths.xpcEndpoint() : paths.legacySocket();
}

// The text is derived from the executable's code directory hash, so it describes the file as it is
// now. An executable without such a hash throws.
std::string HelperInstallation::requirementOf(const fs::path& executable) {
    auto hash = codesign::codeDirectoryHash(executable, false);
    if (!hash) throw std::runtime_error("unsigned: " + executable.string());
    return codesign::Requirement(*hash).text();
}

// The hashes are taken at the time of the call. After the client or the core has been replaced, a
// policy made earlier still describes the old file.
plist::PlistDict HelperInstallation::defaultPolicy() const {
    return plist::PlistDict{{"ClientRequirement", requirementOf(clientProgram())},
                            {"CoreRequirement", requirementOf(core())},
                            {"AllowedUID", std::int64_t{allowedUID}}};
}

void HelperInstallation::writePolicy(const plist::PlistValue& policy, mode_t mode, uid_t owner) {
    auto path = helperFolder() / "policy.plist";
    std::string xml = plist::toXml(policy);
    files::writeAtomic(path, toBytes(xml), mode);
    // The owner is set after the write, as an atomic write puts a new file in place and the old
    // file's owner does not carry over to it.
    files::chown(path, owner, 0);
}

void HelperInstallation::scriptCore(const nlohmann::json& script) {
    // A test may script the core before the first daemon has run, when this folder may not exist
    // yet.
    if (!files::isPresent(runRoot())) files::mkdir(runRoot(), 0700);
    // Works on a copy, so the caller's script stays unchanged. A script given as {} is a null
    // value, which the assignment by key below turns into an object.
    nlohmann::json withPid = script;
    withPid["pidFile"] = (root() / "core.pid").string();
    files::writeAtomic(runRoot() / "stand-in.json", toBytes(withPid.dump()), 0600);
}

bool HelperInstallation::signalCore(int signal) const {
    std::ifstream pidFile(root() / "core.pid");
    pid_t pid = 0;
    // A missing or unreadable file gives false. The check for a positive id matters because kill
    // takes 0 and negative numbers as process groups, 0 being the test's own.
    return pidFile >> pid && pid > 0 && ::kill(pid, signal) == 0;
}

void HelperInstallation::replaceStoreTool(const fs::path& program) {
    // Renamed into place: a tool still running (or its children) keeps the file it runs, which
    // cannot be written meanwhile.
    const auto tool = helperFolder() / "VeloraProxyStore";
    // The copy lies in the same folder, so the rename stays within one file system. Mode and owner
    // are set before it, and the tool's path never shows a half-prepared file.
    const auto copy = helperFolder() / ".VeloraProxyStore.new";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    files::chmod(copy, 0755);
    files::chown(copy, 0, 0);
    fs::rename(copy, tool);
}

void HelperInstallation::startDaemon(std::vector<std::string> extra) {
    if (daemonRunning()) {
        signalDaemon(SIGKILL);
        // The old daemon must be gone before its process object, exit promise and output buffer
        // are replaced below.
        if (!waitForDaemonExit(10s)) throw std::runtime_error("the daemon before did not end");
    }
    // The system version selects the transport: 13.0 goes with the xpc endpoint and 12.6 with the
    // legacy socket, in line with endpoint().
    std::vector<std::string> arguments{
        "--system-root",        root().string(),
        "--system-version",     transport_ == Transport::xpc ? "13.0" : "12.6",
        "--log-file",           (root() / "helper.log").string(),
        "--reply-wait-ms",      std::to_string(std::chrono::milliseconds(daemonReplyWait).count()),
        "--startup-timeout-ms", std::to_string(std::chrono::milliseconds(daemonStepLimit).count()),
        "--store-deadline-ms",  std::to_string(std::chrono::milliseconds(daemonStepLimit).count())};
    // Its own stop has as long as the test waits for its clean-up.
    arguments.insert(arguments.end(), {"--service-stop-bound-ms",
                                       std::to_string(std::chrono::milliseconds(daemonCleanUpLimit).count())});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // An endpoint left by an earlier run would look like a serving daemon; the daemon replaces it.
    std::error_code ignored;
    fs::remove(endpoint(), ignored);
    // Under the privileges the installed unit leaves it, as systemd would start it.
    auto launched = ServiceConfinement::ofUnit(serviceUnit()).launcherOptions();
    // The order counts: the launcher's own options, then the program it is to run, then that
    // program's arguments.
    launched.push_back((helperFolder() / "VeloraHelper").string());
    launched.insert(launched.end(), arguments.begin(), arguments.end());
    daemon_ = process::Process::make(ServiceConfinement::launcher, launched);
    daemon_->endWithParent(SIGKILL);
    auto pipe = process::Pipe::make();
    daemon_->setStandardError(std::move(pipe.writeEnd));
    // Each start gets a new buffer, so daemonOutput shows the latest daemon only. The callback
    // captures the pointer itself and not this object, and so cannot write into a later daemon's
    // buffer.
    output_ = std::make_shared<OutputBuffer>();
    outputReader_.emplace(std::move(pipe.readEnd), [buffer = output_](ByteView chunk) {
        std::lock_guard guard(buffer->lock);
        buffer->text.append(chunk.begin(), chunk.end());
    });
    daemonEnded_ = std::make_shared<std::promise<int>>();
    // A shared future can be asked again and again, so a test may wait for the exit and the
    // destructor may still do so afterwards.
    daemonExit_ = daemonEnded_->get_future().share();
    // Set before the launch, so that even a daemon that ends at once has its status recorded.
    daemon_->setTerminationHandler([ended = daemonEnded_](process::Process& process) {
        // A normal exit keeps its code, while a death by signal is negated: SIGKILL gives -9.
        ended->set_value(process.endedBySignal() ? -process.terminationStatus() : process.terminationStatus());
    });
    daemon_->launch();
}

bool HelperInstallation::waitUntilServing(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked before the endpoint, because a daemon that ended may have left its endpoint
        // behind, which must not count as serving.
        if (!daemonRunning()) return false;
        if (files::isPresent(endpoint())) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::optional<int> HelperInstallation::waitForDaemonExit(std::chrono::milliseconds timeout) {
    // Before the first start the future has no shared state and must not be waited on.
    if (!daemon_) return std::nullopt;
    if (daemonExit_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return daemonExit_.get();
}

// Needs a daemon started earlier, as the process object is used without a check.
void HelperInstallation::signalDaemon(int signal) {
    if (signal == SIGKILL)
        daemon_->kill();
    else if (signal == SIGTERM)
        daemon_->terminate();
    else
        ::kill(daemon_->processIdentifier(), signal);
}

bool HelperInstallation::daemonRunning() const {
    return daemon_ && daemon_->isRunning();
}

// Returns a copy made under the lock. While the daemon runs, a later call may return more.
std::string HelperInstallation::daemonOutput() {
    if (!output_) return "";
    std::lock_guard guard(output_->lock);
    return output_->text;
}

std::vector<std::string> HelperInstallation::clientArguments() const {
    if (transport_ == Transport::xpc) return {"xpc", endpoint().string()};
    // The legacy client is also given the requirement text of the installed helper, computed anew
    // for each client.
    return {"legacy", endpoint().string(), requirementOf(helperFolder() / "VeloraHelper")};
}

std::unique_ptr<HelperClient> HelperInstallation::client(uid_t uid) {
    return std::make_unique<HelperClient>(uid, clientProgram(), clientArguments());
}

// Same program content and same permitted user as client(), so the missing signature is what sets
// the two apart. The copy is made once per installation and then reused.
std::unique_ptr<HelperClient> HelperInstallation::unsignedClient() {
    auto copy = root() / "unsigned-client";
    if (!files::isPresent(copy)) {
        fs::copy_file(clientProgram(), copy);
        // The code directory trailer is the last part of the file and has a fixed length, so
        // shortening the file by that length removes it.
        fs::resize_file(copy, fs::file_size(copy) - codesign::CodeDirectoryTrailer::length);
        files::chmod(copy, 0755);
    }
    return std::make_unique<HelperClient>(allowedUID, copy, clientArguments());
}

desktopproxy::DesktopProxySettings HelperInstallation::userSettings() {
    return desktopproxy::DesktopProxySettings{.mode = "manual", .ignoreHosts = {"*.local"}, .http = {"10.0.0.8", 3128}};
}

plist::PlistDict HelperInstallation::userProxies() {
    return desktopproxy::ProxyTranslation::toProxies(userSettings());
}

plist::PlistDict HelperInstallation::noProxies() {
    return desktopproxy::ProxyTranslation::toProxies({});
}

bool HelperInstallation::pointsAt(const std::string& store, std::int64_t port) const {
    auto proxies = proxiesOf(store);
    const auto* dictionary = proxies ? proxies->as<plist::PlistDict>() : nullptr;
    // An unreadable store counts as not pointing there, which lets a test poll this method until
    // it becomes true.
    if (!dictionary) return false;
    for (std::string kind : {"HTTP", "HTTPS", "SOCKS"}) {
        auto has = [&](const std::string& key, const plist::PlistValue& value) {
            // Keys are put together from the kind and a suffix: HTTPS gives HTTPSEnable,
            // HTTPSProxy and HTTPSPort. All nine entries must be present and equal.
            auto found = dictionary->find(kind + key);
            return found != dictionary->end() && found->second == value;
        };
        if (!has("Enable", 1) || !has("Proxy", "127.0.0.1") || !has("Port", port)) return false;
    }
    return true;
}

namespace {

// What the store tool writes to give a store these settings: every key of them set.
plist::PlistDict storeChange(const std::string& store, const desktopproxy::DesktopProxySettings& settings) {
    // The store name must be one that ProxyStoreKind knows, since the result of the lookup is used
    // directly.
    return desktopproxy::StoreChange{desktopproxy::ProxyStoreKind::named(store)->valuesOf(settings), {}}.toPlist();
}

// Runs the installed store tool as root, with `input` on its standard input, and gives its output
// when it succeeded within the test's limit. The child takes back root when the test process acts
// as the desktop user at the moment.
std::optional<std::string> runStoreTool(const fs::path& tool, const std::vector<std::string>& arguments,
                                        const std::string& input = "") {
    // The input lies complete in memory before the child starts, so nothing has to be fed to it
    // while its output is read and neither side can block the other.
    const UniqueFd inputFile = process::memoryInput(toBytes(input));
    process::Pipe output = process::Pipe::make();
    std::vector<std::string> argv = {tool.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ForkedChild child(
        0, 0, ChildProgram{argv, {}, {{STDIN_FILENO, inputFile.get()}, {STDOUT_FILENO, output.writeEnd.get()}}});
    // As long as this process held the write end, read would not return 0 after the tool ended,
    // and the loop would run into its deadline.
    output.writeEnd.reset();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + driverLimit;
    for (char buffer[4096];;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd entry{output.readEnd.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::read(output.readEnd.get(), buffer, sizeof buffer);
        if (got == 0) break;
        // An interrupted read is tried again; another error gives up.
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    // The end of the output does not mean success: the exit status decides, and the text of a
    // failed run is dropped. This wait has a limit of its own, apart from the one for reading.
    return child.wait(driverLimit).succeeded() ? std::optional(text) : std::nullopt;
}

}  // namespace

// Created on first use and then kept, so later calls work with the same user session.
DesktopUser& HelperInstallation::desktopUser() {
    if (!desktop_) desktop_ = std::make_unique<DesktopUser>(root());
    return *desktop_;
}

// GNOME is given the values of userSettings, so tests can compare the store with userProxies
// later.
void HelperInstallation::addServices(bool kde) {
    desktopUser().logIn();
    auto written =
        runStoreTool(helperFolder() / "VeloraProxyStore",
                     {"--uid", std::to_string(allowedUID), "--system-root", root().string(), "write", "gnome"},
                     plist::toXml(storeChange("gnome", userSettings())));
    if (!written) throw std::runtime_error("the user's GNOME proxies could not be written");
    if (kde) addKdeStore();
}

void HelperInstallation::addKdeStore() {
    auto written = runStoreTool(helperFolder() / "VeloraProxyStore",
                                {"--uid", std::to_string(allowedUID), "--system-root", root().string(), "write", "kde"},
                                plist::toXml(storeChange("kde", {})));
    if (!written) throw std::runtime_error("the user's KDE proxies could not be written");
}

std::optional<plist::PlistValue> HelperInstallation::proxiesOf(const std::string& store) const {
    auto proxies = desktopUserProxies(root(), store);
    if (!proxies) return std::nullopt;
    return plist::PlistValue(*proxies);
}

std::optional<plist::PlistDict> desktopUserProxies(const fs::path& systemRoot, const std::string& store) {
    const auto tool = HelperPaths(systemRoot).helperFolder() / "VeloraProxyStore";
    auto output =
        runStoreTool(tool, {"--uid", std::to_string(allowedUID), "--system-root", systemRoot.string(), "read", store});
    if (!output) return std::nullopt;
    auto value = plist::parse(toBytes(*output), 1 << 20);
    const auto* values = value.as<plist::PlistDict>();
    // Output that is a property list but not a dictionary is treated like a store that cannot be
    // read.
    if (!values) return std::nullopt;
    // Translates the store's own keys back into the common proxy form, so that GNOME and KDE can
    // be checked with the same expectations.
    return desktopproxy::ProxyStoreKind::named(store)->proxiesOf(*values);
}

UniqueFd HelperInstallation::holdProxyLock() const {
    if (!files::isPresent(runRoot())) files::mkdir(runRoot(), 0700);
    UniqueFd lock(::open((runRoot() / SystemProxy::lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // LOCK_NB makes a taken lock fail at once instead of blocking the test. The lock belongs to
    // the opened file, so the caller holds it for as long as it keeps the returned descriptor.
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) lock.reset();
    return lock;
}

std::vector<std::string> HelperInstallation::startFolders() const {
    std::vector<std::string> names;
    if (!fs::exists(runRoot())) return names;
    // Plain files such as the lock file and the core's script are left out. The order of the names
    // is unspecified.
    for (const auto& entry : fs::directory_iterator(runRoot()))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
}

std::vector<std::string> HelperInstallation::logLines() const {
    std::vector<std::string> lines;
    // The same path that startDaemon passes as the log file. When it does not exist yet, the
    // result is empty.
    std::ifstream log(root() / "helper.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

std::size_t HelperInstallation::daemonResidentBytes() const {
    std::ifstream status("/proc/" + std::to_string(daemonPid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The label has six characters; stoull skips the spaces after it and stops before the
        // unit. 1234 kB thus becomes 1234 * 1024 = 1263616 bytes.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
    }
    // Reached when the process is gone or was never started: daemonPid is then 0, and /proc has no
    // entry for it.
    throw std::runtime_error("no resident size for the daemon");
}

// --- configurations ------------------------------------------------------------------------

namespace {

// The callers pass inbounds through json::array: a braced list of one json value is an array of it
// for gcc but a copy of the value for clang.
nlohmann::json baseConfiguration(nlohmann::json inbounds, nlohmann::json servers = nullptr) {
    // Null stands for the default servers, one reached through the "proxy" outbound and one
    // without a detour. A list given by the caller replaces both.
    if (servers.is_null())
        servers = {{{"type", "udp"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", "proxy"}},
                   {{"type", "udp"}, {"tag", "bootstrap"}, {"server", "223.5.5.5"}}};
    return {{"inbounds", std::move(inbounds)},
            {"outbounds",
             {{{"type", "direct"}, {"tag", "direct"}},
              {{"type", "shadowsocks"},
               {"tag", "proxy"},
               {"server", "198.51.100.7"},
               {"server_port", 8388},
               {"method", "aes-128-gcm"},
               {"password", "node-secret"}}}},
            {"dns", {{"servers", std::move(servers)}}},
            {"route", {{"rules", nlohmann::json::array()}}}};
}

// The empty user list is spelled json::array(), because an empty pair of braces would give null.
nlohmann::json proxyInbound(int port) {
    return {{"type", "mixed"},
            {"tag", "mixed-in"},
            {"listen", "127.0.0.1"},
            {"listen_port", port},
            {"users", nlohmann::json::array()}};
}

}  // namespace

Bytes proxyConfiguration(int port) {
    return toBytes(baseConfiguration(nlohmann::json::array({proxyInbound(port)})).dump());
}

Bytes watchedResolverConfiguration(int port, const std::string& secondTag) {
    return toBytes(baseConfiguration(nlohmann::json::array({proxyInbound(port)}),
                                     {{{"type", "udp"}, {"tag", "node-udp"}, {"server", "9.9.9.9"}},
                                      {{"type", "https"}, {"tag", secondTag}, {"server", "1.1.1.1"}}})
                       .dump());
}

// Unlike proxyInbound, the mixed inbound here has a user name and password. Beside it stands a tun
// inbound with one IPv4 and one IPv6 address.
Bytes tunnelConfiguration(int port) {
    return toBytes(baseConfiguration({{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", port},
                                       {"users", {{{"username", "u"}, {"password", "p"}}}}},
                                      {{"type", "tun"},
                                       {"tag", "tun-in"},
                                       {"address", {"172.29.239.1/30", "fdfe:dcba:9876::1/126"}},
                                       {"mtu", 1500},
                                       {"auto_route", true},
                                       {"dns_mode", "hijack"}}})
                       .dump());
}

}  // namespace velora::testing
