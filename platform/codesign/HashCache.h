#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "runtime/Bytes.h"

namespace velora::codesign {

// Code-directory hashes that passed strict validation, so that checking the same file again
// (every message of a connection) does not read it again. A file is identified by what changes
// when its bytes change: device, inode, size, and modification and status-change times (the
// latter cannot be set back by the file's owner, unlike the modification time).
class HashCache {
public:
    static HashCache& shared();

    std::optional<Bytes> find(const struct stat& status) const;
    void store(const struct stat& status, Bytes hash);

private:
    using Key = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;
    static constexpr std::size_t capacity = 256;
    static Key keyOf(const struct stat& status);

    mutable std::mutex lock_;
    std::map<Key, Bytes> entries_;
};

}  // namespace velora::codesign
