// Bytes as a bus might send them to one connection, fed to the reader in pieces whose size the
// first byte chooses. Every step must end in a line or message handed on from what was read, one
// passed over, a wish for more, or a broken stream; a message handed on must be the bytes of the
// stream at its place. And what the reader made of the messages is held against a second, plain
// parse of the same bytes by GLib's own marshaller: each message is as long as GLib says, and one
// that GLib reads whole, whose header holds only fields of the types a bus writes, each within the
// header's array, must have been judged with the type, sender, path, interface and member GLib reads.
#include <gio/gio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "platform/netconfig/BusMessageReader.h"

namespace {

using velora::netconfig::BusMessageReader;

struct Judged {
    BusMessageReader::Type type;
    std::string sender, path, interface, member;
};

[[noreturn]] void fail(const char* why, std::size_t at) {
    std::fprintf(stderr, "bus_message_reader: %s, at byte %zu\n", why, at);
    std::abort();
}

std::uint32_t word(const std::uint8_t* at, bool little) {
    return little ? at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t{at[3]} << 24
                  : at[3] | at[2] << 8 | at[1] << 16 | std::uint32_t{at[0]} << 24;
}

std::string text(const char* value) {
    return value ? value : "";
}

// Whether every field of the header is of a type a bus writes for its code, as the reader asks.
bool plainHeader(GDBusMessage* message) {
    guchar* codes = g_dbus_message_get_header_fields(message);
    bool plain = true;
    for (guchar* code = codes; *code != G_DBUS_MESSAGE_HEADER_FIELD_INVALID; ++code) {
        GVariant* value = g_dbus_message_get_header(message, static_cast<GDBusMessageHeaderField>(*code));
        const std::string_view type = value ? g_variant_get_type_string(value) : "";
        const bool text = *code == G_DBUS_MESSAGE_HEADER_FIELD_INTERFACE ||
                          *code == G_DBUS_MESSAGE_HEADER_FIELD_MEMBER || *code == G_DBUS_MESSAGE_HEADER_FIELD_SENDER;
        if (*code == G_DBUS_MESSAGE_HEADER_FIELD_PATH ? type != "o"
            : text                                    ? type != "s"
                                                      : type != "s" && type != "o" && type != "g" && type != "u")
            plain = false;
    }
    g_free(codes);
    return plain;
}

// Whether each field of the header starts and ends within its array, walked plainly by the
// protocol's rules: each field at a multiple of 8, a one-type signature, a text's length at a
// multiple of 4. (GLib takes a last field that runs past the array; a bus never sends one.)
bool fieldsFit(const std::uint8_t* message, std::size_t headerEnd, bool little) {
    std::size_t at = 16;
    while (at < headerEnd) {
        at = (at + 7) / 8 * 8;
        if (at + 4 > headerEnd || message[at + 1] != 1 || message[at + 3] != 0) return false;
        const char type = static_cast<char>(message[at + 2]);
        at += 4;
        if (type == 's' || type == 'o' || type == 'g') {
            if (type != 'g') at = (at + 3) / 4 * 4;
            const std::size_t prefix = type == 'g' ? 1 : 4;
            if (at + prefix > headerEnd) return false;
            const std::size_t length = type == 'g' ? message[at] : word(message + at, little);
            at += prefix;
            // A text: that many bytes, none of them nul, and a nul.
            if (length >= headerEnd - at || message[at + length] != 0 ||
                std::find(message + at, message + at + length, 0) != message + at + length)
                return false;
            at += length + 1;
        } else if (type == 'u') {
            at = (at + 3) / 4 * 4 + 4;
        } else {
            return false;
        }
        if (at > headerEnd) return false;
    }
    return true;
}

// Holds what the reader made of `stream`'s messages, from `from` to `to`, against GLib's reading.
void compare(const std::uint8_t* stream, std::size_t from, std::size_t to, const std::map<std::size_t, Judged>& judged,
             const std::map<std::size_t, std::size_t>& handedOn) {
    std::size_t messages = 0;
    for (std::size_t at = from; at + 16 <= to;) {
        const gssize length = g_dbus_message_bytes_needed(const_cast<guchar*>(stream + at), 16, nullptr);
        if (length < 16) fail("the reader took on a message GLib cannot frame", at);
        const auto size = static_cast<std::size_t>(length);
        if (const auto handed = handedOn.find(at); handed != handedOn.end() && handed->second != size)
            fail("a message handed on is not as long as GLib frames it", at);
        if (at + size > to) break;
        GDBusMessage* message =
            g_dbus_message_new_from_blob(const_cast<guchar*>(stream + at), size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
        const std::size_t headerEnd = 16 + word(stream + at + 12, stream[at] == 'l');
        const int type = message ? g_dbus_message_get_message_type(message) : 0;
        // GLib reads a message of a type the protocol does not know, which a bus never sends.
        if (type >= G_DBUS_MESSAGE_TYPE_METHOD_CALL && type <= G_DBUS_MESSAGE_TYPE_SIGNAL && plainHeader(message) &&
            fieldsFit(stream + at, headerEnd, stream[at] == 'l') && size <= BusMessageReader::longestAdmitted &&
            (headerEnd + 7) / 8 * 8 <= BusMessageReader::longestHeader) {
            const auto seen = judged.find(at);
            if (seen == judged.end()) fail("a header GLib reads was not taken apart", at);
            const Judged& j = seen->second;
            if (static_cast<int>(j.type) != type || j.sender != text(g_dbus_message_get_sender(message)) ||
                j.path != text(g_dbus_message_get_path(message)) ||
                j.interface != text(g_dbus_message_get_interface(message)) ||
                j.member != text(g_dbus_message_get_member(message)))
                fail("a header was read otherwise than GLib reads it", at);
        }
        if (message) g_object_unref(message);
        at += size;
        if (++messages > 100000) fail("more messages than bytes", at);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    BusMessageReader reader;
    std::size_t at = 0;  // bytes fed to the reader
    std::map<std::size_t, Judged> judged;
    std::map<std::size_t, std::size_t> handedOn;
    // Admits by what the header says, so both ways are taken.
    const auto admit = [&](const BusMessageReader::Header& header) {
        judged[at - reader.buffered()] = {header.type, std::string(header.sender), std::string(header.path),
                                          std::string(header.interface), std::string(header.member)};
        return header.sender.size() % 2 == 0;
    };
    bool authenticated = false;
    std::size_t messagesFrom = 0;
    for (int steps = 0; steps < 100000; ++steps) {
        switch (reader.next(admit)) {
            case BusMessageReader::Step::handOn: {
                const auto handed = reader.handedOn();
                const std::size_t from = at - reader.buffered() - handed.size();
                if (handed.empty() || std::memcmp(handed.data(), data + from, handed.size()) != 0)
                    fail("what was handed on is not the stream's bytes at its place", from);
                if (!authenticated) {
                    authenticated = handed.size() >= 3 && std::memcmp(handed.data(), "OK ", 3) == 0;
                    messagesFrom = at - reader.buffered();
                    break;
                }
                handedOn[from] = handed.size();
                break;
            }
            case BusMessageReader::Step::passedOver:
                break;
            case BusMessageReader::Step::broken:
                if (authenticated) compare(data, messagesFrom, at - reader.buffered(), judged, handedOn);
                return 0;
            case BusMessageReader::Step::needMore: {
                if (at == size) {
                    if (authenticated) compare(data, messagesFrom, at - reader.buffered(), judged, handedOn);
                    return 0;
                }
                const auto room = reader.room();
                const std::size_t bytes = std::min({piece, room.size(), size - at});
                std::memcpy(room.data(), data + at, bytes);
                reader.filled(bytes);
                at += bytes;
                break;
            }
        }
    }
    fail("no step made progress", at);
}
