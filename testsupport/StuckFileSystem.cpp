/*
 * Mounts a FUSE file system and speaks the kernel's protocol on /dev/fuse from a single thread.
 * serve takes one request at a time and hands it to answer, which replies to what a program needs
 * to find and open the file, but merely counts a read. That count is shared with waitForReads
 * under lock_. Teardown has a fixed order: unmount, stop the thread, then close the device.
 */
#include "testsupport/StuckFileSystem.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace velora::testing {
namespace {

constexpr std::uint64_t fileNode = 2;
// Promised to the kernel in FUSE_INIT and used to size the request buffer; the two must agree,
// since a write request carries up to this much after its headers.
constexpr std::uint32_t maximumWrite = 4096;

// Must directly follow the failed call, as it reads errno.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

fuse_attr attributesOf(std::uint64_t node) {
    fuse_attr attributes{};
    attributes.ino = node;
    attributes.blksize = 4096;
    if (node == FUSE_ROOT_ID) {
        attributes.mode = S_IFDIR | 0755;
        attributes.nlink = 2;
    } else {
        attributes.mode = S_IFREG | 0444;
        attributes.nlink = 1;
        attributes.size = 4096;
        // Counted in units of 512 bytes: 8 * 512 = 4096, the size above.
        attributes.blocks = 8;
    }
    return attributes;
}

// One reply: the header, and the payload unless it is an error.
void reply(int device, std::uint64_t unique, int error, const void* payload = nullptr, std::size_t length = 0) {
    fuse_out_header header{};
    // The kernel matches a reply to its request by this number, and takes errors negated: ENOENT
    // goes out as -2.
    header.unique = unique;
    header.error = -error;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), length}};
    // The header's length must equal the bytes written in this one call: a 16-byte header with a
    // 16-byte fuse_open_out gives 32, an error 16.
    const int count = error == 0 && length > 0 ? 2 : 1;
    header.len = static_cast<std::uint32_t>(sizeof header + (count == 2 ? length : 0));
    // A request the kernel has meanwhile given up on refuses its answer: nothing to do about it.
    [[maybe_unused]] auto written = ::writev(device, parts, count);
}

}  // namespace

StuckFileSystem::StuckFileSystem(std::filesystem::path mountPoint) : mountPoint_(std::move(mountPoint)) {
    device_ = UniqueFd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device_) fail("open /dev/fuse");
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) fail("eventfd");
    // The device is opened first because its number goes in here. The root mode is octal, a
    // directory; allow_other lets other users in, and default_permissions leaves the mode checks
    // to the kernel.
    const std::string options =
        "fd=" + std::to_string(device_.get()) + ",rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions";
    if (::mount("velora-stuck", mountPoint_.c_str(), "fuse.velora-stuck", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        fail("mount fuse");
    // Started last, so a constructor that throws earlier leaves no thread to join.
    server_ = std::thread([this] { serve(); });
}

// The mount is detached because a plain unmount would fail with EBUSY while a reader still has the
// file open. The thread polls the device until it is joined, so the device is closed after that.
StuckFileSystem::~StuckFileSystem() {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    server_.join();
    // The last descriptor of the connection going ends it: every pending read fails.
    device_.reset();
}

bool StuckFileSystem::waitForReads(int count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    // reads_ counts from the mount on and is not reset: after two reads, waiting for 2 returns
    // true at once, and another read is awaited with 3.
    return readCame_.wait_for(guard, limit, [this, count] { return reads_ >= count; });
}

void StuckFileSystem::serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + maximumWrite + 4096);
    pollfd entries[2] = {{device_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        ssize_t got = ::read(device_.get(), buffer.data(), buffer.size());
        // ENOENT means the request was withdrawn before it could be taken; the next one may still
        // come.
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
        // The cast keeps the comparison signed: a failed read's -1 would otherwise turn into a
        // huge number and pass as a request.
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
        answer(buffer.data(), static_cast<std::size_t>(got));
    }
}

void StuckFileSystem::answer(const void* request, std::size_t length) {
    fuse_in_header header;
    std::memcpy(&header, request, sizeof header);
    const char* body = static_cast<const char*>(request) + sizeof header;
    const int device = device_.get();
    switch (header.opcode) {
        case FUSE_INIT: {
            fuse_init_in in{};
            // A kernel with a shorter init request fills just the first fields; the others stay
            // zero. serve has made sure that length covers the header.
            std::memcpy(&in, body, std::min(sizeof in, length - sizeof header));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = in.max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = maximumWrite;
            out.time_gran = 1;
            return reply(device, header.unique, 0, &out, sizeof out);
        }
        case FUSE_LOOKUP: {
            // The name follows the header and ends with a null byte.
            if (header.nodeid != FUSE_ROOT_ID || std::strcmp(body, "file") != 0)
                return reply(device, header.unique, ENOENT);
            fuse_entry_out out{};
            out.nodeid = fileNode;
            out.generation = 1;
            // In seconds: for an hour the kernel may use the name and attributes without asking
            // again.
            out.entry_valid = 3600;
            out.attr_valid = 3600;
            out.attr = attributesOf(fileNode);
            return reply(device, header.unique, 0, &out, sizeof out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr_valid = 3600;
            out.attr = attributesOf(header.nodeid);
            return reply(device, header.unique, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            out.fh = 1;
            // Every read reaches the file system itself and its reader waits in the request: no page
            // cache in between, whose waits a kill would end.
            out.open_flags = FOPEN_DIRECT_IO;
            return reply(device, header.unique, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            // The thread is free again right after counting, so several readers can hang at the
            // same time.
            std::lock_guard guard(lock_);
            ++reads_;
            readCame_.notify_all();
            return;  // never answered
        }
        case FUSE_READDIR:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_DESTROY:
            // For FUSE_READDIR an empty success means the end of the folder, so a listing shows
            // nothing although "file" can be opened by name.
            return reply(device, header.unique, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // these take no answer; an interrupted read stays unanswered
        default:
            return reply(device, header.unique, ENOSYS);
    }
}

}  // namespace velora::testing
