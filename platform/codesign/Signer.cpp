/*
 * Signs a file in place: finds where its content ends, hashes that content, cuts the file there
 * and writes a new trailer. The content length ties the steps together: it starts as the file size
 * and drops to the recorded length when the tail decodes as a trailer. Reading and hashing come
 * before the truncation, so a file that cannot be read is left as it was.
 */
#include "platform/codesign/Signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/codesign/CodeDirectoryTrailer.h"
#include "platform/codesign/FileReading.h"
#include "runtime/UniqueFd.h"

namespace velora::codesign {

namespace {

// The default argument reads errno at the call, before building the message could change it.
[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

void signFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) fail(path, "cannot open");
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail(path, "cannot read the status of");
    if (!S_ISREG(status.st_mode)) fail(path, "not a regular file:", EINVAL);

    auto contentLength = static_cast<std::uint64_t>(status.st_size);
    // A shorter file has no room for a trailer, and the subtraction below would wrap.
    if (contentLength >= CodeDirectoryTrailer::length) {
        const auto tail = readAt(fd.get(), contentLength - CodeDirectoryTrailer::length, CodeDirectoryTrailer::length);
        if (!tail) fail(path, "cannot read", EIO);
        if (const auto old = CodeDirectoryTrailer::decode(*tail, contentLength)) contentLength = old->contentLength;
    }

    const auto contentHash = hashPrefix(fd.get(), contentLength);
    if (!contentHash) fail(path, "cannot read", EIO);
    const Bytes trailer = CodeDirectoryTrailer{*contentHash, contentLength}.encode();

    if (::ftruncate(fd.get(), static_cast<off_t>(contentLength)) != 0) fail(path, "cannot truncate");
    std::size_t written = 0;
    // pwrite may write less than asked, so each round continues after the bytes already written;
    // an interrupted call is repeated.
    while (written < trailer.size()) {
        const ssize_t n = ::pwrite(fd.get(), trailer.data() + written, trailer.size() - written,
                                   static_cast<off_t>(contentLength + written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(path, "cannot write");
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) fail(path, "cannot flush");
}

}  // namespace velora::codesign
