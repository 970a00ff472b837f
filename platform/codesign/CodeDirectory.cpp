#include "platform/codesign/CodeDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/codesign/CodeDirectoryTrailer.h"
#include "platform/codesign/FileReading.h"
#include "platform/codesign/HashCache.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/UniqueFd.h"

namespace velora::codesign {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::optional<Bytes> codeDirectoryHash(const std::filesystem::path& path, bool strict) {
    const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return codeDirectoryHash(fd.get(), strict);
}

std::optional<Bytes> codeDirectoryHash(int fd, bool strict) {
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (size < CodeDirectoryTrailer::length) return std::nullopt;

    const auto tail = readAt(fd, size - CodeDirectoryTrailer::length, CodeDirectoryTrailer::length);
    if (!tail) return std::nullopt;
    const auto trailer = CodeDirectoryTrailer::decode(*tail, size);
    if (!trailer) return std::nullopt;
    Bytes hash = crypto::sha256(trailer->directory());
    if (!strict) return hash;

    auto& cache = HashCache::shared();
    if (const auto cached = cache.find(before); cached == hash) return hash;
    const auto contentHash = hashPrefix(fd, trailer->contentLength);
    if (!contentHash || *contentHash != trailer->contentHash) return std::nullopt;

    // Only a file that stayed the same while it was read may be remembered as valid.
    struct stat after {};
    if (::fstat(fd, &after) == 0 && sameFile(before, after)) cache.store(after, hash);
    return hash;
}

}  // namespace velora::codesign
