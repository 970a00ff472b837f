/*
 * Keeps keychain items as files in one folder, with no copy in memory, so separate instances and
 * processes see the same items. The interface calls first ask whether a test has switched on a
 * refusal, then derive the file's path from service and account. Creating an item stages a file
 * and links it into place, while replacing a value holds the folder lock from read to write,
 * because the old label has to be carried over. Unexpected file errors are thrown as system_error
 * instead of becoming a status.
 */
#include "platform/keychain/testing/FileKeychain.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/crypto/Hex.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/Files.h"

namespace velora::testing {
namespace {

using KeychainStatus::Code;

// 1 << 24 is 16,777,216 bytes. The bound covers the whole file, with the length prefix and label
// included.
constexpr std::size_t kMaximumItemBytes = 1 << 24;

// An item file: the label's length (4 bytes, big-endian), the label, then the value.
Bytes encode(std::string_view label, ByteView data) {
    Bytes out;
    const auto length = static_cast<std::uint32_t>(label.size());
    // Shifts of 24, 16, 8 and 0 write the highest byte first. The label "First" gives 00 00 00 05,
    // so with the one-byte value "a" the file has 4 + 5 + 1 = 10 bytes. The value needs no length
    // of its own because it runs to the end of the file.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), label.begin(), label.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct Item {
    std::string label;
    Bytes data;
};

// Returns nullopt when the file is too short for its prefix or for the label the prefix announces.
// A label that ends exactly at the end of the file is valid and means an empty value.
std::optional<Item> decode(const Bytes& file) {
    if (file.size() < 4) return std::nullopt;
    const std::size_t length =
        (std::size_t{file[0]} << 24) | (std::size_t{file[1]} << 16) | (std::size_t{file[2]} << 8) | file[3];
    // Subtracting cannot wrap, since at least 4 bytes are known to be there. In a 10-byte file 6
    // bytes follow the prefix: a label length of 5 leaves one value byte, and a length of 7 is
    // rejected.
    if (file.size() - 4 < length) return std::nullopt;
    return Item{std::string(file.begin() + 4, file.begin() + 4 + static_cast<std::ptrdiff_t>(length)),
                Bytes(file.begin() + 4 + static_cast<std::ptrdiff_t>(length), file.end())};
}

// A missing file and one that does not decode both give nullopt, which callers treat as no item.
// Other read errors go on to the caller.
std::optional<Item> readItem(const std::filesystem::path& path) {
    try {
        return decode(files::readAll(path, kMaximumItemBytes));
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

// Serialises read-then-write sequences of all processes sharing the folder.
class FolderLock {
public:
    // The lock lasts until the descriptor closes with this object. The file's name has no ".item"
    // extension, so it is not counted as an item.
    explicit FolderLock(const std::filesystem::path& folder)
        : fd_(files::open(folder / "lock", O_RDWR | O_CREAT, files::ownerOnlyFileMode)) {
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
        }
    }

private:
    UniqueFd fd_;
};

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (!files::isPresent(folder_)) files::mkdir(folder_, files::ownerOnlyFolderMode, true);
}

// Locked wins over a set failure. Zero stands for no failure, so failWith(nullopt) and
// failWith(success) both clear it. `label`, `plant` and `itemCount` do not ask here, so tests can
// look into the folder during a refusal.
std::optional<Code> FileKeychain::refusal() const {
    if (locked_) return KeychainStatus::interactionNotAllowed;
    if (failure_ != 0) return failure_.load();
    return std::nullopt;
}

std::filesystem::path FileKeychain::itemPath(std::string_view service, std::string_view account) const {
    std::string key(service);
    // The zero byte keeps the boundary between the two names: without it, "ab" with "c" and "a"
    // with "bc" would share one key. Hashing then gives a file name of fixed length, whatever
    // characters the names contain.
    key.push_back('\0');
    key.append(account);
    return folder_ / (crypto::hexEncodeLower(crypto::sha256(toBytes(key))) + ".item");
}

Keychain::CopyResult FileKeychain::copy(std::string_view service, std::string_view account) {
    if (const auto refused = refusal()) return {*refused, std::nullopt};
    const auto item = readItem(itemPath(service, account));
    if (!item) return {KeychainStatus::itemNotFound, std::nullopt};
    return {KeychainStatus::success, item->data};
}

Code FileKeychain::update(std::string_view service, std::string_view account, ByteView data) {
    if (const auto refused = refusal()) return *refused;
    // Held until return, so two updates cannot interleave their read and write. The item is read
    // for its label, as the whole file is written anew.
    const FolderLock lock(folder_);
    const auto path = itemPath(service, account);
    const auto item = readItem(path);
    if (!item) return KeychainStatus::itemNotFound;
    files::writeAtomic(path, encode(item->label, data), files::ownerOnlyFileMode);
    return KeychainStatus::success;
}

Code FileKeychain::add(std::string_view service, std::string_view account, std::string_view label, ByteView data) {
    if (const auto refused = refusal()) return *refused;
    const auto path = itemPath(service, account);
    // Eight random bytes make 16 hex digits, so concurrent adds do not stage under the same name.
    // The name has no ".item" extension, so `itemCount` passes over it.
    const auto staged = folder_ / ("staged-" + crypto::hexEncodeLower(crypto::randomBytes(8)));
    files::writeAtomic(staged, encode(label, data), files::ownerOnlyFileMode);
    const int linked = ::link(staged.c_str(), path.c_str());
    // Saved at once, because the unlink below may change errno. Removing the staged name does not
    // remove a linked item: the file lives on under its other name.
    const int linkError = errno;
    files::unlink(staged);
    if (linked == 0) return KeychainStatus::success;
    if (linkError == EEXIST) return KeychainStatus::duplicateItem;
    throw std::system_error(linkError, std::generic_category(), "link " + path.string());
}

Code FileKeychain::remove(std::string_view service, std::string_view account) {
    if (const auto refused = refusal()) return *refused;
    // The unlink itself tells whether the item existed. A separate check beforehand could be
    // outdated by another process.
    if (::unlink(itemPath(service, account).c_str()) == 0) return KeychainStatus::success;
    if (errno == ENOENT) return KeychainStatus::itemNotFound;
    throw std::system_error(errno, std::generic_category(), "unlink");
}

std::optional<std::string> FileKeychain::label(std::string_view service, std::string_view account) const {
    const auto item = readItem(itemPath(service, account));
    if (!item) return std::nullopt;
    return item->label;
}

// Writes whether or not the item exists, keeping an existing label and using "planted" otherwise.
// The file is still well formed; it is the value that can be arbitrary.
void FileKeychain::plant(std::string_view service, std::string_view account, ByteView data) const {
    const auto path = itemPath(service, account);
    const auto item = readItem(path);
    files::writeAtomic(path, encode(item ? item->label : "planted", data), files::ownerOnlyFileMode);
}

std::size_t FileKeychain::itemCount() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        // The comparison adds 1 or 0, so the lock file and staged files do not count.
        count += entry.path().extension() == ".item";
    }
    return count;
}

}  // namespace velora::testing
