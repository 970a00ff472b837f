/*
 * Writes and removes the keys of a dynamic store, one file per key, named by
 * DynamicStore::fileName. Plain keys are written atomically to folder_ and outlive the session.
 * Session keys go to sessionFolder_, and held_ keeps each one's descriptor open with an exclusive
 * lock that marks the key as live. The destructor and move assignment remove the session keys
 * still held. Failures are reported as false.
 */
#include "platform/sysconfig/StoreSession.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/sysconfig/DynamicStore.h"

namespace velora::sysconfig {
namespace {

constexpr mode_t readableByAll = 0644;

// A write may take only part of the bytes or be interrupted by a signal, so it goes on until
// nothing is left.
bool writeAll(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// The file at `path` is still the one `fd` refers to.
bool stillInPlace(const std::filesystem::path& path, int fd) {
    try {
        auto there = files::lstatIfPresent(path);
        auto mine = files::fstat(fd);
        // Another session may have renamed its own file to this name. The inode then differs, and
        // the callers leave that file alone.
        return there && there->device == mine.device && there->inode == mine.inode;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

StoreSession::StoreSession(std::filesystem::path folder, std::filesystem::path sessionFolder, std::string name,
                           bool useSessionKeys)
    : folder_(std::move(folder)),
      sessionFolder_(std::move(sessionFolder)),
      name_(std::move(name)),
      useSessionKeys_(useSessionKeys) {}

StoreSession::~StoreSession() {
    removeAllSessionKeys();
}

StoreSession& StoreSession::operator=(StoreSession&& other) noexcept {
    if (this != &other) {
        // Must come before the members are replaced, since the paths to remove are built from the
        // old sessionFolder_ and held_.
        removeAllSessionKeys();
        folder_ = std::move(other.folder_);
        sessionFolder_ = std::move(other.sessionFolder_);
        name_ = std::move(other.name_);
        useSessionKeys_ = other.useSessionKeys_;
        held_ = std::move(other.held_);
        // A moved-from map has no promised content; clearing it keeps the other object's
        // destructor from removing keys that now belong here.
        other.held_.clear();
    }
    return *this;
}

bool StoreSession::setValue(const std::string& key, const plist::PlistValue& value) {
    auto name = DynamicStore::fileName(key);
    if (!name) return false;
    if (useSessionKeys_) return setSessionValue(*name, value);
    try {
        files::writeAtomic(folder_ / *name, plist::toBinary(value), readableByAll);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool StoreSession::setSessionValue(const std::string& fileName, const plist::PlistValue& value) {
    Bytes bytes;
    try {
        bytes = plist::toBinary(value);
    } catch (const std::exception&) {
        return false;
    }
    // Locked before it becomes visible, so no reader ever sees the key unlocked while we live.
    std::string pattern = (sessionFolder_ / ("." + fileName + ".XXXXXX")).string();
    // mkostemp puts the real name into `pattern`, which the rename and the clean-up then use. The
    // file lies in the target folder because a rename is atomic only within one file system.
    files::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return false;
    // The rename comes last, so only a locked, readable, complete and synced file gets the key's
    // name. fchmod is needed because mkostemp creates the file for its owner alone.
    bool written = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fchmod(fd.get(), readableByAll) == 0 &&
                   writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 &&
                   ::rename(pattern.c_str(), (sessionFolder_ / fileName).c_str()) == 0;
    if (!written) {
        ::unlink(pattern.c_str());
        return false;
    }
    // Replacing an entry closes the old descriptor and drops its lock only now, when the name
    // already leads to the new locked file.
    held_.insert_or_assign(fileName, std::move(fd));
    return true;
}

bool StoreSession::removeValue(const std::string& key) {
    auto name = DynamicStore::fileName(key);
    if (!name) return false;
    if (!useSessionKeys_) return ::unlink((folder_ / *name).c_str()) == 0;
    auto found = held_.find(*name);
    // Only session keys set through this object can be removed, whereas a plain key can be removed
    // by any session with access to the folder.
    if (found == held_.end()) return false;
    std::filesystem::path path = sessionFolder_ / *name;
    bool removed = stillInPlace(path, found->second.get()) && ::unlink(path.c_str()) == 0;
    // The entry goes even when the file was not removed; closing the descriptor ends the lock, so
    // the key lapses anyway.
    held_.erase(found);
    return removed;
}

void StoreSession::removeAllSessionKeys() {
    for (auto& [fileName, fd] : held_) {
        std::filesystem::path path = sessionFolder_ / fileName;
        if (stillInPlace(path, fd.get())) ::unlink(path.c_str());
    }
    held_.clear();
}

}  // namespace velora::sysconfig
