/*
 * Turns a reply into JSON text and back, checking each key's type before reading it. The message
 * length is not checked here; the channel's request() does that.
 */
#include "VeloraShared/LegacyRPC/LegacyReply.h"

#include <nlohmann/json.hpp>

#include "platform/json/JsonReader.h"
#include "platform/socket/FramedSocket.h"

namespace velora {

namespace {

using nlohmann::json;

// Uses the JSON library's own exception type, so a reply of the wrong shape and unparsable text
// can be caught alike.
[[noreturn]] void refuseReply(const std::string& what) {
    throw json::type_error::create(302, "reply: " + what, nullptr);
}

}  // namespace

std::string LegacyReply::encode() const {
    // Bytes that are not UTF-8 (a run-time text from outside) become U+FFFD instead of failing.
    return json{{"value", value}, {"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

LegacyReply LegacyReply::decode(std::string_view text) {
    const json document = JsonReader::parse(text, socket::FramedSocket::maxPayloadBytes);
    // Comes before the lookups, so they run only on an object.
    if (!document.is_object()) refuseReply("not an object");
    const auto value = document.find("value");
    const auto message = document.find("message");
    if (value == document.end() || !value->is_boolean()) refuseReply("\"value\" is missing or not a boolean");
    if (message == document.end() || !message->is_string()) refuseReply("\"message\" is missing or not a string");
    return LegacyReply(value->get<bool>(), message->get<std::string>());
}

}  // namespace velora
