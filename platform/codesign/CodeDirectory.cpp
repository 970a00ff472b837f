#include "platform/codesign/CodeDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/codesign/CodeDirectoryTrailer.h"
#include "platform/codesign/FileReading.h"
#include "platform/codesign/HashCache.h"
#include "platform/codesign/Requirement.h"
#include "platform/crypto/Sha256.h"
#include "runtime/UniqueFd.h"

namespace velora::codesign {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::optional<Bytes> codeDirectoryHash(const std::filesystem::path& path, bool strict) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return codeDirectoryHash(fd.get(), strict);
}

namespace {

struct Signature {
    struct stat status;
    CodeDirectoryTrailer trailer;
    Bytes directoryHash;
};

// What the file's trailer claims, from one small read at its end.
std::optional<Signature> signatureOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < CodeDirectoryTrailer::length) return std::nullopt;
    const auto tail = readAt(fd, size - CodeDirectoryTrailer::length, CodeDirectoryTrailer::length);
    if (!tail) return std::nullopt;
    auto trailer = CodeDirectoryTrailer::decode(*tail, size);
    if (!trailer) return std::nullopt;
    Bytes hash = crypto::sha256(trailer->directory());
    return Signature{status, std::move(*trailer), std::move(hash)};
}

// Whether the signed content still hashes to what the trailer records.
bool contentMatches(int fd, const Signature& signature) {
    auto& cache = HashCache::shared();
    if (const auto cached = cache.find(signature.status); cached == signature.directoryHash) return true;
    const auto contentHash = hashPrefix(fd, signature.trailer.contentLength);
    if (!contentHash || *contentHash != signature.trailer.contentHash) return false;

    // Only a file that stayed the same while it was read may be remembered as valid.
    struct stat after {};
    if (::fstat(fd, &after) == 0 && sameFile(signature.status, after)) cache.store(after, signature.directoryHash);
    return true;
}

}  // namespace

std::optional<Bytes> codeDirectoryHash(int fd, bool strict) {
    auto signature = signatureOf(fd);
    if (!signature || (strict && !contentMatches(fd, *signature))) return std::nullopt;
    return std::move(signature->directoryHash);
}

bool satisfies(int fd, const Requirement& requirement) {
    // The claim first: a file whose trailer names another build is refused without reading it.
    const auto signature = signatureOf(fd);
    return signature && requirement.isSatisfiedBy(signature->directoryHash) && contentMatches(fd, *signature);
}

}  // namespace velora::codesign
