#pragma once

#include "runtime/Bytes.h"
#include "runtime/UniqueFd.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velora {

// The folder that holds one sub-folder per core start, worked on only through its own descriptor
// so that no link anywhere below it is ever followed.
class RunRoot {
public:
    // Creates the folder (mode 0700, no parents) when nothing is at `path`, then opens it. No value
    // unless it is a real folder owned by root with no access for group or others.
    static std::optional<RunRoot> open(const std::filesystem::path& path);
    // The same, but a call that fails throws its std::system_error (a want of descriptors among
    // them, which its caller may wait out): no value only for a folder that is not root's own.
    static std::optional<RunRoot> openChecked(const std::filesystem::path& path);
    // The same, but an absent folder is not created: no value then.
    static std::optional<RunRoot> openExisting(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }

    // The file `name` in the folder, opened with `flags` (O_CREAT makes it with `mode`), never through
    // a link; a call that fails throws its std::system_error.
    UniqueFd openFile(const std::string& name, int flags, mode_t mode = 0) const;

    // A new owner-only folder `name`; false when it cannot be created.
    bool createStartFolder(const std::string& name) const;
    // A new "config.json" (0600) in the folder `name` holding exactly `configuration`.
    bool writeConfiguration(const std::string& name, ByteView configuration) const;

    // Removes the folder `name` with its contents; failures are ignored.
    void remove(const std::string& name) const noexcept;

    // Removes every entry named like a start folder (an upper-case UUID), left by a run that died.
    void removeStaleStartFolders() const noexcept;

    static bool isStartFolderName(const std::string& name);

private:
    RunRoot(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    // Opens the folder; no value when it is not root's own, and what fails throws.
    static std::optional<RunRoot> opened(const std::filesystem::path& path);

    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace velora
