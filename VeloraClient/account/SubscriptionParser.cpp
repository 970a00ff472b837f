/*
 * Turns subscription text into nodes, one for each line that can be read. parse() first unwraps
 * text that is Base64 as a whole, then passes each line to readLine(), which finds the protocol by
 * scheme and the name in the link's fragment or, for VMess, in the JSON it carries. Lines that
 * cannot be read are dropped without an error. decodeBase64() serves both the whole text and the
 * VMess payload.
 */
#include "VeloraClient/account/SubscriptionParser.h"

#include <array>
#include <string>
#include <utility>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/crypto/Base64.h"
#include "platform/json/JsonReader.h"
#include "platform/unicode/CharacterSets.h"
#include "platform/unicode/Unicode.h"
#include "platform/url/PercentCoding.h"

namespace velora::SubscriptionParser {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

// Keys are in lower case because protocolName() lowers the scheme before comparing; "hy2" and
// "hysteria2" share one name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kProtocols{{
    {"ss", "SS"},
    {"vless", "VLESS"},
    {"vmess", "VMess"},
    {"hy2", "Hy2"},
    {"hysteria2", "Hy2"},
    {"anytls", "AnyTLS"},
}};

std::optional<std::string_view> protocolName(std::string_view scheme) {
    std::string lower;
    const bool ascii = std::ranges::all_of(scheme, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        lower.assign(scheme);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    } else {
        lower = unicode::toLowerFull(scheme);
    }
    for (const auto& [key, name] : kProtocols) {
        if (key == lower) return name;
    }
    return std::nullopt;
}

std::optional<std::string> fragmentName(std::string_view uri) {
    const auto hash = uri.find('#');
    // A closing '#' with nothing after it counts as no name.
    if (hash == std::string_view::npos || hash + 1 == uri.size()) return std::nullopt;
    return url::percentDecode(uri.substr(hash + 1));
}

// The payload's "ps" when it is a usable name; no value for a name that stays as it was. Throws
// nothing: `readable` is false when the line is no VMess node.
struct VMessPayload {
    bool readable = false;
    std::optional<std::string> name;
};

VMessPayload readVMessPayload(std::string_view afterScheme) {
    // Without a '#', find() gives npos and substr() takes the whole remainder.
    const auto bytes = decodeBase64(afterScheme.substr(0, afterScheme.find('#')));
    if (!bytes) return {};
    try {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        const nlohmann::json json = JsonReader::parse(text, text.size());
        if (!json.is_object()) return {};
        const auto add = json.find("add");
        const auto id = json.find("id");
        // Both "add" and "id" must be strings for the line to count as a node; "ps" is optional.
        if (add == json.end() || !add->is_string() || id == json.end() || !id->is_string()) return {};
        VMessPayload payload{.readable = true};
        const auto ps = json.find("ps");
        if (ps != json.end() && ps->is_string() && !ps->get_ref<const std::string&>().empty()) {
            payload.name = ps->get<std::string>();
        }
        return payload;
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

std::optional<VeloraNode> readLine(std::string_view line) {
    std::string uri = unicode::trimWhiteSpace(line);
    const auto separator = uri.find(kSchemeSeparator);
    if (separator == std::string::npos) return std::nullopt;
    const auto protocol = protocolName(std::string_view(uri).substr(0, separator));
    if (!protocol) return std::nullopt;

    std::optional<std::string> name = fragmentName(uri);
    if (*protocol == "VMess") {
        auto payload = readVMessPayload(std::string_view(uri).substr(separator + kSchemeSeparator.size()));
        if (!payload.readable) return std::nullopt;
        // The payload's name wins over the fragment: "ps" of "A" in a link ending in "#B" names
        // the node A.
        if (payload.name) name = std::move(payload.name);
    }
    if (!name || name->empty()) name = L10n::text(localized(arg(*protocol), " 节点"));
    // Moving uri is fine here because protocol views the static table, not the link.
    return VeloraNode{.name = std::move(*name), .protocolName = std::string(*protocol), .uri = std::move(uri)};
}

}  // namespace

std::vector<VeloraNode> parse(std::string_view text) {
    std::string decoded;
    // Base64 has no ':', so text containing "://" is read as plain lines without a decoding
    // attempt.
    if (text.find(kSchemeSeparator) == std::string_view::npos) {
        if (auto bytes = decodeBase64(text)) {
            std::string candidate(bytes->begin(), bytes->end());
            // Bytes that are not UTF-8 are discarded and the original text is read line by line
            // instead.
            if (unicode::isValidUtf8(candidate)) {
                decoded = std::move(candidate);
                // The view points into decoded, which is declared outside this block so that it
                // lasts through the loop below.
                text = decoded;
            }
        }
    }

    std::vector<VeloraNode> nodes;
    for (const std::string_view line : unicode::nonEmptyLines(text)) {
        if (auto node = readLine(line)) {
            // Ids count accepted nodes, not lines: when the second of three lines is dropped, the
            // others get 0 and 1.
            node->id = static_cast<std::int64_t>(nodes.size());
            nodes.push_back(std::move(*node));
        }
    }
    return nodes;
}

std::optional<Bytes> decodeBase64(std::string_view text) {
    std::string cleaned = unicode::removeWhiteSpace(text);
    for (char& c : cleaned) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    // Four characters carry three bytes, so one left over holds 6 bits, too few for a byte.
    if (cleaned.size() % 4 == 1) return std::nullopt;
    // Six characters get (4 - 2) % 4 = 2 signs; for eight, the outer remainder turns 4 into 0, so
    // complete text gains none.
    cleaned.append((4 - cleaned.size() % 4) % 4, '=');
    return crypto::base64DecodeStrict(cleaned);
}

}  // namespace velora::SubscriptionParser
