#pragma once

#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A launch from a build folder hands over to the packaged application below the source root, but
// only a launch without arguments (a check asked for on the command line must run, not vanish),
// and only into a bundle that nobody but the user or root could have written.
namespace velora::DevelopmentRedirect {

// lstat of a path; none when it cannot be examined.
using FileCheck = std::function<std::optional<struct stat>(const std::filesystem::path&)>;

std::optional<struct stat> lstatPath(const std::filesystem::path& path);

// The bundle to open instead of running in place, or none.
std::optional<std::filesystem::path> target(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& mainBundleFolder,
                                            const std::filesystem::path& sourceRoot, uid_t user,
                                            const FileCheck& check = lstatPath);

}  // namespace velora::DevelopmentRedirect
