/*
 * Turns calls and their answers into compact JSON text and back. Both decoders go through
 * parseObject, check each required field's type before reading it, and give no value on a
 * mismatch, so a caller gets a whole message or nothing. Fields they don't know are ignored.
 */
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

#include "platform/crypto/Base64.h"
#include "platform/json/JsonReader.h"
#include "platform/socket/FramedSocket.h"

#include <nlohmann/json.hpp>

namespace velora::xpc {
namespace {

std::optional<nlohmann::json> parseObject(std::string_view text) {
    try {
        // Text the JSON library rejects ends in the catch below, and a valid array or bare number
        // falls through, so both come back as no value.
        auto json = JsonReader::parse(text, socket::FramedSocket::maxPayloadBytes);
        if (json.is_object()) return json;
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

}  // namespace

std::string XpcRequest::encode() const {
    nlohmann::json json = {{"id", id}, {"selector", selector}};
    if (data) json["data"] = crypto::base64Encode(*data);
    // Invalid UTF-8 in the selector is replaced; the library's default handler would throw here.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<XpcRequest> XpcRequest::decode(std::string_view text) {
    auto json = parseObject(text);
    if (!json) return std::nullopt;
    auto id = json->find("id");
    auto selector = json->find("selector");
    // The end() tests come first because a missing field must not be dereferenced. An id of 1.5 is
    // refused, not rounded.
    if (id == json->end() || !id->is_number_integer() || selector == json->end() || !selector->is_string())
        return std::nullopt;
    XpcRequest request{id->get<std::int64_t>(), selector->get<std::string>(), std::nullopt};
    auto data = json->find("data");
    if (data != json->end() && !data->is_null()) {
        if (!data->is_string()) return std::nullopt;
        // Present data must decode in full: "YQ==" gives one byte, while "YQ" fails the whole
        // request.
        request.data = crypto::base64DecodeStrict(data->get_ref<const std::string&>());
        if (!request.data) return std::nullopt;
    }
    return request;
}

std::string XpcReply::encode() const {
    return nlohmann::json{{"id", id}, {"value", value}, {"message", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<XpcReply> XpcReply::decode(std::string_view text) {
    auto json = parseObject(text);
    if (!json) return std::nullopt;
    auto id = json->find("id");
    auto value = json->find("value");
    auto message = json->find("message");
    if (id == json->end() || !id->is_number_integer() || value == json->end() || !value->is_boolean() ||
        message == json->end() || !message->is_string())
        return std::nullopt;
    return XpcReply{id->get<std::int64_t>(), value->get<bool>(), message->get<std::string>()};
}

}  // namespace velora::xpc
