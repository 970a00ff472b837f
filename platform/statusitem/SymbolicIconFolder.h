#pragma once

#include <set>
#include <string>

#include "platform/statusitem/Image.h"

namespace velora::statusitem {

// The image's shapes as a symbolic icon: an SVG whose every shape is filled with the colour of the
// "ColorScheme-Text" class. GTK-based hosts fill an icon's shapes with their panel's foreground,
// KDE's set that class's colour to theirs; strokes become filled shapes, as GTK colours only fills.
// Under them, an outline (in points) in the colour of the "ColorScheme-Background" class, which GTK
// leaves as it is and KDE's hosts set to their panel's background: for hosts that colour nothing
// (LXQt's 1.2 shows the icon as it is), a white glyph outlined in black, its closed shapes filled
// with that black. Square, the image centred in it, so hosts scale it undistorted.
std::string symbolicSvg(const Image& image, double outline);
// The image in its own colours, outlined as its pixmaps are (IconRaster): for hosts that draw an icon
// by name at the size they need instead of resampling a pixmap. Square, the image centred in it.
std::string coloredSvg(const Image& image, double outline);

// A private folder for the status item's icons by name (symbolic for template images, else in
// their own colours), made under the user's runtime folder and
// removed with everything in it when the folder object goes; folders that runs which have ended
// left behind are removed when a new one is made. Hosts are given its path
// (IconThemePath) and an icon's name (IconName); the icons lie in the folder itself, where GTK's,
// KDE's and LXQt's hosts all look.
class SymbolicIconFolder {
public:
    SymbolicIconFolder() = default;
    ~SymbolicIconFolder();
    SymbolicIconFolder(const SymbolicIconFolder&) = delete;
    SymbolicIconFolder& operator=(const SymbolicIconFolder&) = delete;

    // The image as "<path>/<name>.svg", written once; the name ends in "-symbolic" for a template
    // image and changes with the icon's content (hosts keep icons by name). Empty when the
    // folder or the file could not be written; `error` then says why.
    std::string iconName(const Image& image, double outline, std::string& error);
    // Empty until the first icon is written.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::set<std::string> written_;
};

}  // namespace velora::statusitem
