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

DrawCommand solid(std::vector<Point> points, Rgba color) {
    return {DrawCommand::Kind::fill, std::move(points), true, 1, LineJoin::miter, LineCap::butt, color};
}

// Hosts scale an icon's view box to their square slot: the box is a square of the image's longer
// side, the image centred in it, wide or tall.
TEST(IconSvg, TheViewBoxIsASquareOfTheLongerSideWithTheImageCentred) {
    struct Row {
        double width, height;
        const char* viewBox;
        const char* firstCorner;  // the image's bottom left in the box
    };
    const Row rows[] = {
        {20, 10, "viewBox=\"0 0 20.000 20.000\"", "M0.000 15.000"},
        {10, 20, "viewBox=\"0 0 20.000 20.000\"", "M5.000 20.000"},
    };
    for (const Row& row : rows) {
        Image image;
        image.width = row.width;
        image.height = row.height;
        image.commands.push_back(
            solid({{0, 0}, {row.width, 0}, {row.width, row.height}, {0, row.height}}, {0.2, 0.4, 0.6, 1}));
        for (const std::string& svg : {symbolicSvg(image, 1), coloredSvg(image, 1)}) {
            EXPECT_NE(svg.find(row.viewBox), std::string::npos) << svg;
            EXPECT_NE(svg.find(std::string("d=\"") + row.firstCorner), std::string::npos) << svg;
        }
    }
}

// The coloured icon keeps the image's colours and outlines as its pixmaps do: the glyph in the colour
// that stands out from its first shape, and a shape in another colour anew, over the shapes before it.
TEST(IconSvg, TheColouredIconKeepsItsColoursAndOutlinesAShapeInAnotherColourOverTheGlyph) {
    Image image;
    image.width = 20;
    image.height = 20;
    image.commands.push_back(solid({{2, 6}, {18, 6}, {18, 14}, {2, 14}}, {0, 0, 0, 1}));
    image.commands.push_back(solid({{8, 8}, {12, 8}, {12, 12}, {8, 12}}, {1.0, 0.43, 0.40, 1}));
    const std::string svg = coloredSvg(image, 1);
    const auto inkOutline = svg.find("stroke:#ffffff");
    const auto ink = svg.find("fill:#000000");
    const auto markOutline = svg.find("stroke:#000000");
    const auto mark = svg.find("fill:#ff6e66");
    ASSERT_NE(inkOutline, std::string::npos) << svg;
    ASSERT_NE(ink, std::string::npos) << svg;
    ASSERT_NE(markOutline, std::string::npos) << svg;
    ASSERT_NE(mark, std::string::npos) << svg;
    EXPECT_LT(inkOutline, ink);
    EXPECT_LT(ink, markOutline) << "the mark's outline lies over the ink";
    EXPECT_LT(markOutline, mark);
    EXPECT_EQ(svg.find("ColorScheme"), std::string::npos) << "no host recolours it";
}

}  // namespace
}  // namespace velora::statusitem
