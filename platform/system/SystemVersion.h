#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace velora::system {

// The version of the running system as far as the choice of helper transport goes. It is a
// setting of the installation, fixed when the programs are built, so that the application and
// the helper daemon always give the same answer; nothing at run time (environment, files a user
// can write) changes it.
struct SystemVersion {
    int major = 0;
    int minor = 0;

    // "13" or "13.0": one or two dot-separated decimal numbers.
    static std::optional<SystemVersion> parse(std::string_view text);
    // The installation's setting (13.0 unless the build says otherwise).
    static SystemVersion installed();

    auto operator<=>(const SystemVersion&) const = default;
};

// Whether the installation's system version is major.minor or later.
bool isAtLeast(int major, int minor);

}  // namespace velora::system
