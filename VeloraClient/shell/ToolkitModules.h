#pragma once

#include <filesystem>

namespace velora {

// Where the client finds the GTK back-end and the WebKit module, which it loads only when the first
// window or web view is shown: inside an application bundle its "Contents/Frameworks", otherwise
// (a run from the build folder) the build tree's modules.
struct ToolkitModules {
    std::filesystem::path gtk;
    std::filesystem::path webKit;

    static constexpr const char* gtkName = "libvelora-ui-gtk.so";
    static constexpr const char* webKitName = "libvelora-web-webkit.so";

    static ToolkitModules forBundle(const std::filesystem::path& mainBundleFolder, ToolkitModules buildTree);
    // Hands both paths to the ui and web layers; nothing is loaded yet.
    void use() const;
};

}  // namespace velora
