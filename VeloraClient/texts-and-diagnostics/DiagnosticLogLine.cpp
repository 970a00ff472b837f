/*
 * Turns one event into the text that is stored. `row` builds the JSON by hand, passing every name,
 * value and the formatted time through the same escaping helper, and `seal` encrypts the finished
 * row and encodes it as one line. The functions share no state, so the order is simply row first,
 * then seal.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogLine.h"

#include <ctime>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/unicode/Unicode.h"

namespace velora::DiagnosticLogLine {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Repairing the text first lets the loop work byte by byte: in valid UTF-8 each byte of a
    // multi-byte character is 0x80 or above, so none can match a case below.
    const std::string valid = unicode::decodeUtf8Lossy(text);
    out.push_back('"');
    for (const char c : valid) {
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '/':
                out.append("\\/");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                // The cast matters where char is signed: 0xC3 would compare as negative and be
                // escaped as a control character.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[(c >> 4) & 0xf]);
                    out.push_back(hex[c & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string internetTime(std::chrono::system_clock::time_point time) {
    // Rounds down explicitly, because to_time_t may round or truncate; half a second before the
    // epoch gives -1.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

}  // namespace

std::string row(std::string_view event, const Fields& fields, std::chrono::system_clock::time_point time) {
    std::string out = "{\"event\":";
    appendEscaped(out, event);
    out.append(",\"fields\":{");
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        appendEscaped(out, name);
        out.push_back(':');
        appendEscaped(out, value);
    }
    out.append("},\"time\":");
    appendEscaped(out, internetTime(time));
    out.push_back('}');
    return out;
}

std::string seal(ByteView key, std::string_view row) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.data());
    // Sealing adds 28 bytes: a 100-byte row becomes 128 bytes, then 172 characters, and 173 with
    // the newline, as `lineLength` computes.
    std::string line = crypto::base64Encode(crypto::aesGcmSeal(key, ByteView(bytes, row.size())));
    line.push_back('\n');
    return line;
}

}  // namespace velora::DiagnosticLogLine
