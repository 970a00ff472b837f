#pragma once

#include <span>
#include <string_view>

namespace velora::files {

// One row of the table of where the program's files live. The code names each file by the path it
// has on the product's original platform ("/Library/PrivilegedHelperTools/...", "~/Library/Logs/
// ..."); the row says where that name is kept on Linux: a folder of the file system hierarchy, or a
// folder of the user's XDG base directories, always in a folder named for the product.
struct Location {
    enum class Base {
        system,      // `path` is absolute, below the system root
        configHome,  // $XDG_CONFIG_HOME, else ~/.config
        dataHome,    // $XDG_DATA_HOME, else ~/.local/share
        cacheHome,   // $XDG_CACHE_HOME, else ~/.cache
        stateHome,   // $XDG_STATE_HOME, else ~/.local/state
    };

    std::string_view name;  // absolute, or "~/" and a path in the user's home folder
    Base base;
    std::string_view path;
};

// The table: every name of the program's files that lives elsewhere on Linux (Location.cpp).
std::span<const Location> locationTable();

}  // namespace velora::files
