/*
 * Keeps one checked descriptor of the run folder and does the later work relative to it, so
 * renaming the path does not redirect that work. The three ways of opening all end in `opened`,
 * which makes the check. A start first creates its folder, then writes the configuration into it,
 * and `remove` takes both away. The stale sweep goes by name alone, so it must run while no start
 * folder is in use.
 */
#include "VeloraHelper/RunRoot.h"

#include "platform/files/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <vector>

namespace velora {

std::optional<RunRoot> RunRoot::open(const std::filesystem::path& path) {
    try {
        return openChecked(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<RunRoot> RunRoot::openChecked(const std::filesystem::path& path) {
    if (!files::isPresent(path)) files::mkdir(path, files::ownerOnlyFolderMode);
    return opened(path);
}

std::optional<RunRoot> RunRoot::openExisting(const std::filesystem::path& path) {
    try {
        return opened(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<RunRoot> RunRoot::opened(const std::filesystem::path& path) {
    auto fd = files::openDirectory(path);
    auto info = files::fstat(fd.get());
    // Checked on the open descriptor, so the folder examined is the one kept. Mode 0700 leaves 0
    // under the mask 077; 0750 leaves 050 and is refused.
    if (!info.isDirectory() || info.uid != 0 || (info.mode & 077) != 0) return std::nullopt;
    return RunRoot(path, std::move(fd));
}

UniqueFd RunRoot::openFile(const std::string& name, int flags, mode_t mode) const {
    return files::openAt(fd_.get(), name, flags, mode);
}

bool RunRoot::createStartFolder(const std::string& name) const {
    try {
        files::mkdirAt(fd_.get(), name, files::ownerOnlyFolderMode);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool RunRoot::writeConfiguration(const std::string& name, ByteView configuration) const {
    try {
        auto folder = files::openDirectoryAt(fd_.get(), name);
        // O_EXCL refuses a config.json that is already there, so a second write for the same start
        // returns false and leaves the first file as it was.
        auto file = files::openAt(folder.get(), "config.json", O_WRONLY | O_CREAT | O_EXCL, files::ownerOnlyFileMode);
        const std::uint8_t* data = configuration.data();
        std::size_t left = configuration.size();
        while (left > 0) {
            // One write may take only part: of 1000 bytes it may accept 600, and the next round
            // sends the other 400. An interrupted call is repeated. After any other failure the
            // part already written stays until the folder is removed.
            ssize_t written = ::write(file.get(), data, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void RunRoot::remove(const std::string& name) const noexcept {
    try {
        files::removeTree(fd_.get(), name);
    } catch (const std::exception&) {
    }
}

bool RunRoot::isStartFolderName(const std::string& name) {
    if (name.size() != 36) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // Dashes split the 36 characters into groups of 8, 4, 4, 4 and 12. Lower-case digits do
        // not match, so such an entry is left alone by the sweep.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

void RunRoot::removeStaleStartFolders() const noexcept {
    // Names are collected first and removed after the listing is closed, so that the folder does
    // not change while readdir walks it.
    std::vector<std::string> stale;
    try {
        // A second descriptor for reading: closedir closes it, and the root's own stays open.
        auto listing = files::openDirectoryAt(fd_.get(), ".");
        DIR* directory = ::fdopendir(listing.get());
        if (!directory) return;
        // The stream owns the descriptor from here; without the release it would be closed twice.
        // Had fdopendir failed, `listing` would still close it.
        listing.release();
        while (dirent* entry = ::readdir(directory))
            if (isStartFolderName(entry->d_name)) stale.emplace_back(entry->d_name);
        ::closedir(directory);
    } catch (const std::exception&) {
        return;
    }
    for (const auto& name : stale) remove(name);
}

}  // namespace velora
