#include "platform/ui/ShownText.h"

#include "platform/unicode/Unicode.h"

namespace velora::ui {

std::string shownText(std::string_view text) {
    // The toolkit takes UTF-8 only; a bad sequence shows as U+FFFD rather than blanking the widget.
    if (unicode::graphemeCount(text, shownTextLimit) <= shownTextLimit) return unicode::decodeUtf8Lossy(text);
    return unicode::graphemePrefix(text, shownTextLimit) + "\u2026";
}

}  // namespace velora::ui
