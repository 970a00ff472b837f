/*
 * Writes a request as JSON text and reads it back, with the configuration carried as Base64.
 * decode() checks only types and encodings, so a start without a configuration decodes; whether
 * the operation and configuration fit together is left to hasValidShape(), which the receiver
 * calls next.
 */
#include "VeloraShared/LegacyRPC/LegacyRequest.h"

#include <nlohmann/json.hpp>

#include "platform/crypto/Base64.h"
#include "platform/json/JsonReader.h"
#include "platform/socket/FramedSocket.h"

namespace velora {

namespace {

using nlohmann::json;

[[noreturn]] void refuseRequest(const std::string& what) {
    throw json::type_error::create(302, "request: " + what, nullptr);
}

}  // namespace

// An empty configuration counts as present: start accepts it, stop and status refuse it.
bool LegacyRequest::hasValidShape() const {
    if (operation == LegacyOperation::start) {
        return configuration.has_value() && configuration->size() <= maxConfigurationBytes;
    }
    return !configuration.has_value();
}

std::string LegacyRequest::encode() const {
    // Written directly rather than through a JSON tree: the Base64 text of a configuration can be
    // tens of megabytes, and neither it nor the operation's raw value needs any escaping.
    const std::size_t configurationLength = configuration ? (configuration->size() + 2) / 3 * 4 : 0;
    // Base64 gives 4 characters per 3 bytes, rounded up: 5 bytes make (5 + 2) / 3 * 4 = 8. The
    // fixed text with "start" takes 40 characters, so 48 spare ones avoid a reallocation.
    std::string text;
    text.reserve(configurationLength + 48);
    text += R"({"operation":")";
    text += rawValue(operation);
    text += '"';
    if (configuration) {
        text += R"(,"configuration":")";
        crypto::base64Append(*configuration, text);
        text += '"';
    }
    text += '}';
    return text;
}

LegacyRequest LegacyRequest::decode(std::string_view text) {
    const json document = JsonReader::parse(text, socket::FramedSocket::maxPayloadBytes);
    if (!document.is_object()) refuseRequest("not an object");

    const auto operationValue = document.find("operation");
    if (operationValue == document.end()) refuseRequest("no \"operation\"");
    if (!operationValue->is_string()) refuseRequest("\"operation\" is not a string");
    const auto operation = legacyOperation(operationValue->get_ref<const std::string&>());
    // Must precede the dereferences of operation below.
    if (!operation) refuseRequest("unknown operation");

    const auto configurationValue = document.find("configuration");
    if (configurationValue == document.end() || configurationValue->is_null()) return LegacyRequest(*operation);
    if (!configurationValue->is_string()) refuseRequest("\"configuration\" is not a string");
    auto configuration = crypto::base64DecodeStrict(configurationValue->get_ref<const std::string&>());
    if (!configuration) refuseRequest("\"configuration\" is not Base64");
    return LegacyRequest(*operation, std::move(configuration));
}

}  // namespace velora
