/*
 * Copies bytes into an anonymous memory file, then seals and rewinds it before handing over the
 * descriptor.
 */
#include "platform/process/MemoryInput.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velora::process {

UniqueFd memoryInput(ByteView bytes) {
    UniqueFd file(::memfd_create("input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) throw std::system_error(errno, std::generic_category(), "memfd_create");
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t got = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (got < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO is reported in its place.
        if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "write");
        written += static_cast<std::size_t>(got);
    }
    // Sealing must follow the loop, since F_SEAL_WRITE refuses further writes; the seek undoes the
    // offset they advanced.
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        ::lseek(file.get(), 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), "memfd seal");
    return file;
}

}  // namespace velora::process
