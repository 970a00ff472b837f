/*
 * Keeps a key-value store as files, one property list per key, with session keys in a subfolder of
 * their own. A lookup turns the key into a file name, tries the session folder first and then the
 * plain one. Failures to read or parse come back as an empty optional, not as an exception.
 */
#include "platform/sysconfig/DynamicStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <exception>

#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "platform/sysconfig/StoreSession.h"

namespace velora::sysconfig {
namespace {

constexpr std::size_t maximumValueBytes = 1024 * 1024;
constexpr std::size_t maximumFileName = 255;

std::optional<plist::PlistValue> readValue(int fd) {
    try {
        Bytes bytes = files::readAll(fd, maximumValueBytes);
        return plist::parse(bytes, maximumValueBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

DynamicStore::DynamicStore(std::filesystem::path systemRoot)
    : folder_(files::resolve(systemRoot, "/private/var/run/dynamic-store")), sessionFolder_(folder_ / "session") {}

// Escapes all but ASCII letters, digits, '_' and '-' as %XX, so "a:/b" becomes "a%3A%2Fb" and no
// key can name a path outside the folder. An escaped byte takes three characters: 85 slashes just
// fit in 255, 86 give no name.
std::optional<std::string> DynamicStore::fileName(const std::string& key) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : key) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (plain) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 0xF];
        }
    }
    if (name.empty() || name.size() > maximumFileName) return std::nullopt;
    return name;
}

std::optional<StoreSession> DynamicStore::openSession(std::string name, bool useSessionKeys) const {
    try {
        files::mkdir(folder_, 0755, true);
        files::mkdir(sessionFolder_, 0755, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::optional<StoreSession>(std::in_place, folder_, sessionFolder_, std::move(name), useSessionKeys);
}

std::optional<plist::PlistValue> DynamicStore::copyValue(const std::string& key) const {
    auto name = fileName(key);
    if (!name) return std::nullopt;

    files::UniqueFd held(::open((sessionFolder_ / *name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // LOCK_NB keeps a reader from waiting until the writer's session ends. While the lock is held
    // elsewhere, the session value wins, and if it cannot be read the result is empty, with no
    // fallback to the plain file.
    if (held) {
        // The writer holds an exclusive lock for as long as its session lives: a shared lock that
        // succeeds means the writer is gone and the key with it.
        if (::flock(held.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return readValue(held.get());
    }
    files::UniqueFd plain(::open((folder_ / *name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!plain) return std::nullopt;
    return readValue(plain.get());
}

}  // namespace velora::sysconfig
