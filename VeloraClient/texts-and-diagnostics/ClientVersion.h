#pragma once

#include <string>

// The application's version text, as the login request, the log upload, the start-up event and
// the window titles show it.
namespace velora::ClientVersion {

// The bundle's "CFBundleShortVersionString" when it is a text (unchanged, even when empty);
// otherwise the development-mode text in the interface language. Worked out on every read.
std::string version();

// The text shown to the user: always the same as version().
std::string display();

}  // namespace velora::ClientVersion
