#pragma once

#include <sys/types.h>

#include <cstdint>

namespace velora::files {

enum class FileType { regular, directory, symlink, other };

// What lstat/fstat report about one file, reduced to what ownership and type checks need.
struct FileInfo {
    FileType type = FileType::other;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // permission bits only (07777)
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modifiedNanoseconds = 0;  // since the epoch

    bool isRegular() const { return type == FileType::regular; }
    bool isDirectory() const { return type == FileType::directory; }
    bool isSymlink() const { return type == FileType::symlink; }
    // Owned by root and not writable by group or others.
    bool isRootOwnedAndProtected() const { return uid == 0 && (mode & 022) == 0; }
};

}  // namespace velora::files
