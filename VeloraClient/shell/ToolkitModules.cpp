/*
 * Picks the paths of the two toolkit modules and passes them to the ui and web layers.
 */
#include "VeloraClient/shell/ToolkitModules.h"

#include "platform/ui/Application.h"
#include "platform/web/WebView.h"

namespace velora {

ToolkitModules ToolkitModules::forBundle(const std::filesystem::path& mainBundleFolder, ToolkitModules buildTree) {
    // For example, "/opt/A.app" gives "/opt/A.app/Contents/Frameworks/libvelora-ui-gtk.so"; a
    // folder without that extension returns the caller's paths unchanged.
    if (mainBundleFolder.extension() != ".app") return buildTree;
    const auto frameworks = mainBundleFolder / "Contents" / "Frameworks";
    return {frameworks / gtkName, frameworks / webKitName};
}

void ToolkitModules::use() const {
    ui::Application::shared().setToolkitModule(gtk);
    web::useWebKitModule(webKit.string());
}

}  // namespace velora
