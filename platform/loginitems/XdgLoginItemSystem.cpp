/*
 * Switches programs on and off at login by writing, reading and removing desktop entries in the
 * autostart folder. The files hold the whole state: status and job list parse them anew on each
 * call, and both entries are written through writeEntry. Failures travel in different ways:
 * registering throws, unregistering hands the exception to the completion, and the launcher switch
 * and the job list fold system errors into their result.
 */
#include "platform/loginitems/XdgLoginItemSystem.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/loginitems/DesktopEntry.h"
#include "platform/unicode/CharacterSets.h"
#include "runtime/WorkerPool.h"

namespace velora::loginitems {

namespace {

using Keys = std::map<std::string, std::string, std::less<>>;

std::optional<Keys> readEntry(const std::filesystem::path& path) {
    try {
        // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the check that
        // follows then refuses anything but a regular file.
        UniqueFd fd = files::open(path, O_RDONLY | O_NONBLOCK);
        if (!files::fstat(fd.get()).isRegular()) return std::nullopt;
        Bytes bytes = files::readAll(fd.get(), XdgLoginItemSystem::maximumEntryBytes);
        return DesktopEntry::parse(toString(bytes));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

bool isMissing(const std::system_error& error) {
    return error.code() == std::errc::no_such_file_or_directory;
}

void removeEntry(const std::filesystem::path& path) {
    try {
        // Removing without looking first leaves no gap between check and removal. A file already
        // gone is the wanted state; other errors go to the caller.
        files::unlink(path);
    } catch (const std::system_error& error) {
        if (!isMissing(error)) throw;
    }
}

}  // namespace

std::filesystem::path XdgLoginItemSystem::defaultAutostartFolder(const std::filesystem::path& systemRoot) {
    return files::userBaseFolder(systemRoot, files::Location::Base::configHome) / "autostart";
}

std::filesystem::path XdgLoginItemSystem::launcherEntryPath() const {
    return settings_.autostartFolder / (std::string(launcherIdentifier) + ".desktop");
}

int XdgLoginItemSystem::mainAppStatus() {
    auto keys = readEntry(mainEntryPath());
    if (!keys || DesktopEntry::isDisabled(*keys)) return notRegistered;
    auto exec = keys->find("Exec");
    if (exec == keys->end()) return notRegistered;
    auto program = DesktopEntry::program(exec->second);
    if (!program) return notRegistered;
    // The comparison is on the text alone: "/a/./b" equals "/a/b", but links are not followed, so
    // another route to the same file does not match.
    bool ours = std::filesystem::path(*program).lexically_normal() == settings_.executable.lexically_normal();
    return ours ? enabled : notRegistered;
}

void XdgLoginItemSystem::writeEntry(const std::filesystem::path& path, const std::filesystem::path& program) const {
    const std::string& text = program.native();
    // Checked before anything is created, so a refused path leaves neither folder nor entry
    // behind.
    if (!unicode::isValidUtf8(text)) {
        throw std::system_error(EILSEQ, std::generic_category(), "program path is not UTF-8");
    }
    if (!files::isPresent(settings_.autostartFolder)) {
        files::mkdir(settings_.autostartFolder, files::ownerOnlyFolderMode, true);
    }
    // The path is quoted first and escaped second: /a"b becomes "/a\"b" and then "/a\\"b" in the
    // file.
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + DesktopEntry::escapeValue(settings_.applicationName) +
        "\nExec=" + DesktopEntry::escapeValue(DesktopEntry::quotedProgram(text)) +
        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    files::writeAtomic(path, toBytes(entry), files::ownerOnlyFileMode);
}

void XdgLoginItemSystem::registerMainApp() {
    writeEntry(mainEntryPath(), settings_.executable);
}

void XdgLoginItemSystem::unregisterMainApp(std::function<void(std::exception_ptr)> completion) {
    // The task holds its own copy of the path and no pointer to this object, which may therefore
    // be gone when the task runs.
    WorkerPool::shared().submit([path = mainEntryPath(), completion = std::move(completion)] {
        std::exception_ptr failure;
        try {
            removeEntry(path);
        } catch (...) {
            failure = std::current_exception();
        }
        completion(failure);
    });
}

bool XdgLoginItemSystem::setLoginItemEnabled(std::string_view identifier, bool enabled) {
    if (identifier != launcherIdentifier) return false;
    try {
        if (!enabled) {
            removeEntry(launcherEntryPath());
            return true;
        }
        std::filesystem::path launcher = settings_.bundleFolder / launcherLocation;
        auto name = bundle::Bundle(launcher).infoValue("CFBundleExecutable");
        const std::string* executable = name ? name->as<std::string>() : nullptr;
        // A missing or non-string value and an empty name give no program to run, and a name with
        // a slash could lead out of the MacOS folder.
        if (executable == nullptr || executable->empty() || executable->find('/') != std::string::npos) return false;
        writeEntry(launcherEntryPath(), launcher / "Contents" / "MacOS" / *executable);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::optional<std::vector<plist::PlistDict>> XdgLoginItemSystem::copyUserJobDictionaries() {
    std::vector<plist::PlistDict> jobs;
    try {
        auto folder = files::lstatIfPresent(settings_.autostartFolder);
        if (!folder) return jobs;
        if (!folder->isDirectory()) return std::nullopt;
        std::error_code error;
        std::filesystem::directory_iterator entries(settings_.autostartFolder, error);
        if (error) return std::nullopt;
        // Advancing the iterator can throw, unlike opening it with an error code; the catch below
        // turns that into no list.
        for (const auto& entry : entries) {
            std::string name = entry.path().filename();
            constexpr std::string_view suffix = ".desktop";
            // A file named just ".desktop" would give an empty label, so equal length is skipped
            // as well.
            if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
            auto keys = readEntry(entry.path());
            if (!keys) continue;
            jobs.push_back({{"Label", name.substr(0, name.size() - suffix.size())},
                            {"OnDemand", true},
                            {"Disabled", DesktopEntry::isDisabled(*keys)}});
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return jobs;
}

}  // namespace velora::loginitems
