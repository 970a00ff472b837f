#pragma once

#include <filesystem>
#include <string_view>

namespace velora::testing {

// A fresh system root for one test: a short folder under /tmp (socket paths inside it must stay
// within the 103-byte limit), traversable by other users so forked clients of another uid can reach
// sockets in it, and removed with everything in it when the object goes away.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return root_; }

    // Where a name the code uses lies under this root, by the table of locations:
    // resolve("/etc/x") == path() / "etc/x"; resolve("~/Library/Logs/Tesmora") is the log folder.
    std::filesystem::path resolve(std::string_view absolute) const;

private:
    std::filesystem::path root_;
};

}  // namespace velora::testing
