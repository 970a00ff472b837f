#include "platform/json/JsonReader.h"

#include <string>

namespace velora::JsonReader {

using nlohmann::json;

json parse(std::string_view text, std::size_t maximumBytes) {
  if (text.size() > maximumBytes) {
    throw json::parse_error::create(
        101, 0, "document of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                    std::to_string(maximumBytes) + " bytes",
        nullptr);
  }
  // The callback sees the nesting level of the container that is opening (0 for the top level),
  // before the parser descends into it.
  const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maximumDepth) {
      throw json::parse_error::create(
          101, 0, "nesting deeper than " + std::to_string(maximumDepth) + " levels", nullptr);
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), limitDepth);
}

}  // namespace velora::JsonReader
