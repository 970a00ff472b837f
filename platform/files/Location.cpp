#include "platform/files/Location.h"

namespace velora::files {
namespace {

// A name resolves by its longest row: the row's own name, or a folder the name lies in (whole
// components only). What lies below that folder keeps its relative path.
constexpr Location table[] = {
    {"~/Library/Preferences", Location::Base::configHome, "tesmora"},
    {"~/Library/Application Support/Tesmora", Location::Base::dataHome, "tesmora"},
    // Downloaded documents, fetched again when they are gone.
    {"~/Library/Application Support/Tesmora/domain-config.json", Location::Base::cacheHome,
     "tesmora/domain-config.json"},
    {"~/Library/Application Support/Tesmora/routing-rules.json", Location::Base::cacheHome,
     "tesmora/routing-rules.json"},
    {"~/Library/Application Support/Tesmora/website-announcement.json", Location::Base::cacheHome,
     "tesmora/website-announcement.json"},
    {"~/Library/Logs/Tesmora", Location::Base::stateHome, "tesmora"},
};

}  // namespace

std::span<const Location> locationTable() {
    return table;
}

}  // namespace velora::files
