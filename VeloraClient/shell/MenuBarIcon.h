#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VeloraClient/connection/ConnectionMode.h"
#include "platform/statusitem/Image.h"
#include "platform/statusitem/StatusBar.h"

// The status item's glyph: a template image while disconnected, tinted by the connection mode
// while connected. Drawn once per look and kept (32 images, shared by the process).
namespace velora::MenuBarIcon {

inline constexpr std::size_t cacheLimit = 32;

// The glyph height for a status bar of that thickness (capped at 30 points before scaling).
double glyphHeight(double thickness);
// "<mode or off>-<dark>-<height>", the height as the shortest decimal that reads back the same.
std::string cacheKey(bool connected, ConnectionMode mode, bool dark, double height);
// The accent of a connected glyph; `darkInk` on a light bar.
statusitem::Rgba modeColor(ConnectionMode mode, bool darkInk);

// On the system status bar; the same object for the same look while it stays cached.
std::shared_ptr<const statusitem::Image> make(bool connected, ConnectionMode mode,
                                              std::optional<statusitem::Appearance> appearance = std::nullopt);

}  // namespace velora::MenuBarIcon
