#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/statusitem/SymbolicIconFolder.h"

namespace velora::statusitem {
namespace {

// Runs that end without unwinding (killed, or ended by exit) leave their folder; each new folder
// removes those of runs that have ended, never one of a run still going, and its own goes with it.
TEST(SymbolicIconFolder, RemovesItsFolderAndThoseOfEndedRunsButNotOfLiveOnes) {
    // GLib reads the runtime folder once per process: this test owns it in this binary.
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("symbolic-icons-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    auto leave = [&](pid_t pid) {
        const auto folder = runtime / ("velora-status-icons-" + std::to_string(pid) + "-abcdef");
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "velora-status-0-symbolic.svg") << "<svg/>";
        return folder;
    };
    const auto endedFolder = leave(ended);
    const auto liveFolder = leave(getppid());

    Image image;
    image.width = 10;
    image.height = 10;
    image.isTemplate = true;
    image.commands.push_back({DrawCommand::Kind::fill, {{0, 0}, {10, 0}, {10, 10}}, true});
    std::string own;
    {
        SymbolicIconFolder folder;
        std::string error;
        const std::string name = folder.iconName(image, 1, error);
        ASSERT_FALSE(name.empty()) << error;
        own = folder.path();
        EXPECT_TRUE(std::filesystem::exists(own + "/" + name + ".svg"));
        EXPECT_EQ(folder.iconName(image, 1, error), name) << "the same icon, the same name";
    }
    EXPECT_FALSE(std::filesystem::exists(endedFolder));
    EXPECT_TRUE(std::filesystem::exists(liveFolder));
    EXPECT_FALSE(std::filesystem::exists(own));
    std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace velora::statusitem
