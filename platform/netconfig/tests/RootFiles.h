#pragma once

#include <filesystem>
#include <fstream>
#include <string>

// Files and links of a test's system root, made with the folders on their way.
namespace velora::netconfig::RootFiles {

inline void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

inline void link(const std::filesystem::path& at, const std::filesystem::path& target) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(target, at);
}

}  // namespace velora::netconfig::RootFiles
