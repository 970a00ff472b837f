#include "VeloraClient/texts-and-diagnostics/DiagnosticLogFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files/Files.h"

namespace velora {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), "append " + path.string());
}

// Appends the line whole or not at all. A write cut short (a full disk, a file size limit) is
// cut back off, so the next line does not glue onto a fragment and make both unreadable. The
// descriptor is non-blocking and checked to be a plain file, so a pipe or device slipped in under
// the log's name can neither block the queue nor receive the line.
void appendWhole(const std::filesystem::path& path, std::string_view line) {
    const UniqueFd fd = files::open(path, O_WRONLY | O_APPEND | O_NONBLOCK);
    const files::FileInfo info = files::fstat(fd.get());
    if (!info.isRegular()) {
        fail(EINVAL, path);
    }
    const auto sizeBefore = static_cast<off_t>(info.size);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            if (rest.size() != line.size()) {
                static_cast<void>(::ftruncate(fd.get(), sizeBefore));
            }
            fail(error, path);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The bytes from `offset` to the end of a file of `size` bytes.
Bytes readFrom(int fd, off_t offset, std::uint64_t size, const std::filesystem::path& path) {
    Bytes bytes(static_cast<std::size_t>(size - static_cast<std::uint64_t>(offset)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw std::system_error(errno, std::generic_category(), "read " + path.string());
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

DiagnosticLogFolder::DiagnosticLogFolder(std::optional<std::filesystem::path> folder, std::int64_t maxBytes,
                                         std::chrono::seconds retention, std::function<Clock::time_point()> now)
    : folder_(std::move(folder)), maxBytes_(maxBytes), retention_(retention), now_(std::move(now)) {}

const std::filesystem::path& DiagnosticLogFolder::folderPath() const {
    if (!folder_) {
        throw std::system_error(ENOENT, std::generic_category(), "no diagnostic log folder");
    }
    return *folder_;
}

std::filesystem::path DiagnosticLogFolder::pathOf(std::string_view filename) const {
    return folderPath() / filename;
}

void DiagnosticLogFolder::prepare() {
    const auto& folder = folderPath();
    files::mkdir(folder, files::ownerOnlyFolderMode, /*parents=*/true);
    files::chmod(folder, files::ownerOnlyFolderMode);
    const std::array<std::string_view, 4> swept{previousFilename, activeFilename, legacyFilenames[0],
                                                legacyFilenames[1]};
    const auto now = now_();
    for (const auto name : swept) {
        const auto path = pathOf(name);
        const auto created = files::creationTime(path);
        if (created && now - *created > retention_) {
            files::unlink(path);
        }
    }
}

void DiagnosticLogFolder::append(std::string_view line) {
    const auto length = static_cast<std::int64_t>(line.size());
    if (length > maxBytes_) {
        return;
    }
    prepare();
    const auto active = pathOf(activeFilename);
    const auto previous = pathOf(previousFilename);

    std::optional<files::FileInfo> existing;
    try {
        existing = files::lstatIfPresent(active);
    } catch (const std::system_error&) {
        existing.reset();
    }
    // Something other than a plain file under the log's name (a folder, a link, a pipe that would
    // block the queue) is not the log's: leave it alone and lose the line.
    if (existing && !existing->isRegular()) {
        throw std::system_error(EINVAL, std::generic_category(), "diagnostic log file is not a regular file");
    }
    const auto size = existing ? static_cast<std::int64_t>(existing->size) : 0;
    if (size + length > maxBytes_) {
        if (files::isPresent(previous)) {
            files::unlink(previous);
        }
        if (existing) {
            files::renamePath(active, previous);
            existing.reset();
        }
    }
    if (!existing) {
        try {
            files::createEmptyFile(active, files::ownerOnlyFileMode);
        } catch (const std::system_error&) {
            return;
        }
    }
    appendWhole(active, line);
}

std::optional<Bytes> DiagnosticLogFolder::read(std::string_view filename) const {
    const auto path = pathOf(filename);
    if (!files::isPresent(path)) {
        return std::nullopt;
    }
    // Non-blocking for the same reason as the append: opening a pipe for reading would wait for
    // a writer for ever.
    const UniqueFd fd = files::open(path, O_RDONLY | O_NONBLOCK);
    const files::FileInfo info = files::fstat(fd.get());
    if (!info.isRegular()) {
        throw std::system_error(EINVAL, std::generic_category(), "read " + path.string());
    }
    const auto bound = static_cast<std::uint64_t>(std::max<std::int64_t>(maxBytes_, 0));
    if (info.size <= bound) {
        return readFrom(fd.get(), 0, info.size, path);
    }
    // One byte before the window tells whether the window starts with a whole line; the piece up to
    // the first newline is the cut tail of an older line.
    Bytes tail = readFrom(fd.get(), static_cast<off_t>(info.size - bound - 1), info.size, path);
    const auto newline = std::ranges::find(tail, std::uint8_t{'\n'});
    tail.erase(tail.begin(), newline == tail.end() ? tail.end() : newline + 1);
    return tail;
}

}  // namespace velora
