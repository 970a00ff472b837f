/*
 * Exercises BusMessageReader in memory, with neither a bus nor a socket. Streams are joined from
 * an authentication text and messages that GLib marshalled, that were captured from a bus, or that
 * had bytes damaged on purpose. `feed` plays the part of the connection: it steps the reader until
 * it asks for more, then copies in the next piece, and gathers what came out in a `Read` for the
 * tests to compare. The last test fills and steps the reader by hand instead, since it has to look
 * at its state between the steps.
 */
#include "platform/netconfig/BusMessageReader.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netconfig/tests/CapturedBusStream.h"

namespace velora::netconfig {
namespace {

using Bytes = std::vector<std::byte>;
using Step = BusMessageReader::Step;

// Lets a unique_ptr own the GDBusMessage, which is a GObject and must be released by
// g_object_unref, not by delete.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// A message as a bus sends it, marshalled by GLib.
struct Sent {
    GDBusMessageType type;
    const char* sender;
    // Read for signals and calls only. `marshal` never looks at the path or the member of a reply
    // or an error, so the tests pass null for both.
    const char* path;
    const char* member;
    std::size_t bodyBytes = 0;  // a body of one byte array this long
};

// Builds the message with the constructor that fits its type, then sets by hand what a bus or a
// sending connection would fill in: sender, destination and serial. The order given decides how
// GLib writes every number in the result.
Bytes marshal(const Sent& sent, GDBusMessageByteOrder order) {
    std::unique_ptr<GDBusMessage, Unref> message;
    if (sent.type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
        message.reset(g_dbus_message_new_signal(sent.path, "org.freedesktop.DBus.Properties", sent.member));
    } else if (sent.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        message.reset(
            g_dbus_message_new_method_call(nullptr, sent.path, "org.freedesktop.DBus.Properties", sent.member));
    } else {
        // There is no call here to build a reply from, so a blank message is given its type and
        // what D-Bus requires of that type: a reply serial for both kinds, and an error name for
        // an error.
        message.reset(g_dbus_message_new());
        g_dbus_message_set_message_type(message.get(), sent.type);
        g_dbus_message_set_reply_serial(message.get(), 7);
        if (sent.type == G_DBUS_MESSAGE_TYPE_ERROR) g_dbus_message_set_error_name(message.get(), "x.Error");
    }
    g_dbus_message_set_sender(message.get(), sent.sender);
    g_dbus_message_set_destination(message.get(), ":1.9");
    // D-Bus forbids a serial of zero, and no connection sends this message to give it one.
    g_dbus_message_set_serial(message.get(), 3);
    g_dbus_message_set_byte_order(message.get(), order);
    // Setting a body also sets the header's signature field, here to "ay", so a message without a
    // body has no such field. On the wire the array carries a length of four bytes first:
    // `bodyBytes` of 3 makes a body of 7.
    if (sent.bodyBytes > 0) {
        std::string bytes(sent.bodyBytes, 'x');
        g_dbus_message_set_body(
            message.get(),
            g_variant_new("(@ay)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1)));
    }
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(message.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_NE(blob, nullptr);
    Bytes result(reinterpret_cast<const std::byte*>(blob), reinterpret_cast<const std::byte*>(blob) + size);
    g_free(blob);
    return result;
}

// Gives a message the form in which `Read::handedOn` holds it. The length is passed along, so the
// zero bytes within a message do not cut it short.
std::string str(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes text(const std::string& line) {
    Bytes result(line.size());
    std::memcpy(result.data(), line.data(), line.size());
    return result;
}

// What the reader made of a stream fed in pieces of `piece` bytes: each text or message handed on,
// and "-" for each one passed over.
struct Read {
    std::vector<std::string> handedOn;
    // Only a count: nothing in `handedOn` marks the place where a message was passed over.
    int passedOver = 0;
    bool broken = false;
    std::size_t mostBuffered = 0;
};

// Returns when the reader finds the stream broken, or when it asks for more and the stream is used
// up. A message left unfinished at the end is not flagged; it shows only by being absent from
// `handedOn` and from the count.
Read feed(const Bytes& stream, std::size_t piece, const BusMessageReader::Admit& admit) {
    BusMessageReader reader;
    Read read;
    std::size_t at = 0;
    for (;;) {
        const auto step = reader.next(admit);
        if (step == Step::handOn) {
            read.handedOn.emplace_back(reinterpret_cast<const char*>(reader.handedOn().data()),
                                       reader.handedOn().size());
        } else if (step == Step::passedOver) {
            ++read.passedOver;
        } else if (step == Step::broken) {
            read.broken = true;
            return read;
        } else {
            if (at == stream.size()) return read;
            const auto room = reader.room();
            // The last piece may be shorter: 12 bytes in pieces of 5 go in as 5, 5 and 2. The
            // reader must have room whenever it asks for more, or this would be 0 and the loop
            // would go round without end.
            const std::size_t bytes = std::min({piece, room.size(), stream.size() - at});
            std::memcpy(room.data(), stream.data() + at, bytes);
            reader.filled(bytes);
            at += bytes;
            // Measured right after a fill, before the next step can use anything up, so that the
            // peaks are caught.
            read.mostBuffered = std::max(read.mostBuffered, reader.buffered());
        }
    }
}

// The bus's own signals and answers come in; a stranger's signal, however big, and any call do not.
bool busOrReplies(const BusMessageReader::Header& header) {
    using Type = BusMessageReader::Type;
    // Answers and errors come in by their type alone, whoever sent them. A signal must match in
    // all four texts; the forged one below differs from the bus's in its sender only, so that
    // comparison is what keeps it out.
    return header.type == Type::methodReturn || header.type == Type::error ||
           (header.type == Type::signal && header.sender == "org.freedesktop.DBus" &&
            header.path == "/org/freedesktop/DBus" && header.interface == "org.freedesktop.DBus.Properties" &&
            header.member == "PropertiesChanged");
}

TEST(BusMessageReader, HandsOnWhatItAdmitsWholeAndPassesOverTheRestHoweverTheBytesArrive) {
    for (const auto order : {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
        const auto fromBus = marshal(
            {G_DBUS_MESSAGE_TYPE_SIGNAL, "org.freedesktop.DBus", "/org/freedesktop/DBus", "PropertiesChanged", 3},
            order);
        const auto forged =
            marshal({G_DBUS_MESSAGE_TYPE_SIGNAL, ":1.66", "/org/freedesktop/DBus", "PropertiesChanged", 100}, order);
        // A body of 3,145,728 bytes: a reader that held it whole would show at least that much in
        // `mostBuffered`.
        const auto huge = marshal({G_DBUS_MESSAGE_TYPE_SIGNAL, ":1.66", "/a", "PropertiesChanged", 3 << 20}, order);
        const auto call = marshal({G_DBUS_MESSAGE_TYPE_METHOD_CALL, ":1.66", "/a", "Get"}, order);
        const auto reply = marshal({G_DBUS_MESSAGE_TYPE_METHOD_RETURN, ":1.5", nullptr, nullptr, 40}, order);
        const auto refusal = marshal({G_DBUS_MESSAGE_TYPE_ERROR, ":1.5", nullptr, nullptr}, order);
        const auto ok = text("OK 0123456789abcdef0123456789abcdef\r\n");
        // Two lines of authentication, which must come out as two texts even when one piece brings
        // both.
        Bytes stream = text("REJECTED EXTERNAL\r\n");
        for (const auto* part : {&ok, &forged, &fromBus, &huge, &call, &reply, &forged, &refusal, &fromBus})
            stream.insert(stream.end(), part->begin(), part->end());
        // Single bytes stop the reader at every possible place. 16 bytes are the fixed start of a
        // D-Bus header together with the length of its field array. 5 and 4093 are odd, so their
        // cuts drift across the 8-byte alignment of the fields.
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{4093}, BusMessageReader::readSize}) {
            SCOPED_TRACE(::testing::Message() << "order " << char(order) << ", pieces of " << piece);
            const auto read = feed(stream, piece, busOrReplies);
            EXPECT_FALSE(read.broken);
            EXPECT_EQ(read.handedOn, (std::vector<std::string>{"REJECTED EXTERNAL\r\n", str(ok), str(fromBus),
                                                               str(reply), str(refusal), str(fromBus)}));
            // The forged signal twice, the huge one and the call.
            EXPECT_EQ(read.passedOver, 4);
            EXPECT_LT(read.mostBuffered, 2 * BusMessageReader::readSize) << "a message passed over was kept";
        }
    }
}

// What a real bus sent a connection: its own signals and answers (marshalled by the bus), resolved's
// announcements as GLib marshals them in either byte order and as sd-bus does, each with the
// sender the bus put in. Every header is read as the bus wrote it, however the bytes arrive.
TEST(BusMessageReader, ReadsTheHeadersARealBusSendsAsTheyAre) {
    using Type = BusMessageReader::Type;
    // Owns its texts, because they are compared after `feed` has returned and its reader is gone.
    struct Seen {
        Type type;
        std::string sender, path, interface, member;
        bool operator==(const Seen&) const = default;
    };
    const std::string bus = "org.freedesktop.DBus", busPath = "/org/freedesktop/DBus";
    const std::string resolved = "/org/freedesktop/resolve1", properties = "org.freedesktop.DBus.Properties";
    // One entry for each captured message, in the order of the capture: the two are matched by
    // position, so they must be changed together.
    const std::vector<Seen> expected = {
        {Type::methodReturn, bus, "", "", ""},  // Hello
        {Type::signal, bus, busPath, bus, "NameAcquired"},
        {Type::methodReturn, bus, "", "", ""},  // AddMatch
        {Type::methodReturn, bus, "", "", ""},
        {Type::error, bus, "", "", ""},  // GetNameOwner while nobody holds the name
        {Type::signal, bus, busPath, bus, "NameAcquired"},
        {Type::methodReturn, bus, "", "", ""},  // RequestName
        {Type::signal, bus, busPath, bus, "NameOwnerChanged"},
        {Type::methodReturn, bus, "", "", ""},                              // GetNameOwner
        {Type::signal, ":1.1", resolved, properties, "PropertiesChanged"},  // GLib's
        {Type::signal, ":1.1", resolved, properties, "PropertiesChanged"},  // GLib's, big-endian
        {Type::signal, ":1.2", resolved, properties, "PropertiesChanged"},  // sd-bus's
        {Type::signal, bus, busPath, bus, "NameLost"},
        {Type::signal, bus, busPath, bus, "NameOwnerChanged"},
    };
    ASSERT_EQ(std::size(captured::messages), expected.size());
    Bytes stream = text(std::string(captured::authenticated));
    // What must be handed on: the authentication text as one entry, then the 14 messages, byte for
    // byte.
    std::vector<std::string> sent = {std::string(captured::authenticated)};
    for (const auto message : captured::messages) {
        stream.insert(stream.end(), reinterpret_cast<const std::byte*>(message.data()),
                      reinterpret_cast<const std::byte*>(message.data() + message.size()));
        sent.emplace_back(message);
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, BusMessageReader::readSize}) {
        SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
        std::vector<Seen> seen;
        // Admits everything and notes each header it is asked about. As `seen` must end up as long
        // as `expected`, this also checks that a message is judged exactly once, even when it
        // arrives byte by byte.
        const auto read = feed(stream, piece, [&](const BusMessageReader::Header& header) {
            seen.push_back({header.type, std::string(header.sender), std::string(header.path),
                            std::string(header.interface), std::string(header.member)});
            return true;
        });
        EXPECT_FALSE(read.broken);
        EXPECT_EQ(read.passedOver, 0);
        EXPECT_EQ(read.handedOn, sent);
        ASSERT_EQ(seen.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(seen[i] == expected[i]) << "message " << i;
    }
}

// Each case damages one byte behind the first 16, so the lengths that tell where the message ends
// stay true. The reader can therefore skip it and find the reply that follows. The filter admits
// everything, so only the failure to read the header can keep the message out.
TEST(BusMessageReader, AHeaderItCannotTakeApartKeepsOnlyItsMessageOut) {
    const auto little = G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN;
    const auto after = marshal({G_DBUS_MESSAGE_TYPE_METHOD_RETURN, ":1.5", nullptr, nullptr}, little);
    struct Case {
        const char* name;
        std::size_t at;  // where in the message's bytes, or in its body's signature field
        std::uint8_t value;
        bool inSignature = false;
    };
    // The first field begins at 16: its code, its signature's length, its type, and, for a text,
    // the text's length at 20 and the text at 24 (the sender's, 20 bytes and a nul). The body's
    // signature field holds its length at 4 and "ay" and a nul from 5.
    const std::vector<Case> cases = {
        {"a field of a type no header of resolved's holds", 18, 'v'},
        {"a signature of two types", 17, 2},
        {"a text given as an object path", 18, 'o'},
        {"a text longer than the header", 20, 0xff},
        {"a nul within a text", 26, 0},
        {"a text that does not end in a nul", 44, 'x'},
        {"a nul within the body's signature", 5, 0, true},
        {"a body's signature that does not end in a nul", 7, 'x', true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto odd = marshal(
            {G_DBUS_MESSAGE_TYPE_SIGNAL, "org.freedesktop.DBus", "/org/freedesktop/DBus", "PropertiesChanged", 3},
            little);
        // GLib puts the sender first.
        ASSERT_EQ(static_cast<int>(odd[16]), 7);
        // Together with the check above, where 7 is D-Bus's code for the sender field, this makes
        // sure that the fixed offsets in `cases` hit the bytes they are meant for.
        ASSERT_EQ(static_cast<char>(odd[18]), 's');
        std::size_t signature = 16;
        // The whole signature field as marshalled: code 8, a signature of one type, 'g', its nul,
        // then the length 2, "ay" and a nul.
        const std::array<std::byte, 8> field{std::byte{8}, std::byte{1},   std::byte{'g'}, std::byte{0},
                                             std::byte{2}, std::byte{'a'}, std::byte{'y'}, std::byte{0}};
        // Header fields begin at multiples of 8, so only those places are compared.
        while (signature + field.size() <= odd.size() &&
               !std::equal(field.begin(), field.end(), odd.begin() + signature))
            signature += 8;
        ASSERT_LT(signature + field.size(), odd.size()) << "no signature field";
        odd[c.inSignature ? signature + c.at : c.at] = std::byte{c.value};
        Bytes stream = text("OK 0\r\n");
        stream.insert(stream.end(), odd.begin(), odd.end());
        stream.insert(stream.end(), after.begin(), after.end());
        // Pieces of 64 bytes are shorter than the header, so the damaged field is met in a header
        // put together from several fills.
        const auto read = feed(stream, 64, [](const auto&) { return true; });
        EXPECT_FALSE(read.broken);
        EXPECT_EQ(read.passedOver, 1);
        EXPECT_EQ(read.handedOn, (std::vector<std::string>{"OK 0\r\n", str(after)}));
    }
}

// Here the damage is to the framing itself, so there is no telling where a next message would
// begin, and the whole stream is given up, not one message.
TEST(BusMessageReader, AStreamNoBusSendsIsBroken) {
    const auto good =
        marshal({G_DBUS_MESSAGE_TYPE_METHOD_RETURN, ":1.5", nullptr, nullptr}, G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    // Works on a copy, so `good` serves several cases. The value is stored in the machine's own
    // byte order, which is the message's on a little-endian machine. Offset 4 holds the body's
    // length and 12 that of the field array.
    const auto word = [](Bytes message, std::size_t at, std::uint32_t value) {
        std::memcpy(message.data() + at, &value, 4);
        return message;
    };
    struct Case {
        const char* name;
        Bytes stream;
        bool authenticated = true;
    };
    auto badOrder = good;
    badOrder[0] = std::byte{'x'};
    auto badVersion = good;
    badVersion[3] = std::byte{2};
    // D-Bus allows 2^26 bytes of header fields and 2^27 for a whole message. The first length is 8
    // over its limit; the second equals its limit for the body alone, so the header takes the
    // message past it.
    const std::vector<Case> cases = {
        {"an authentication line that never ends", Bytes(5000, std::byte{'A'}), false},
        {"no byte order", badOrder},
        {"another version", badVersion},
        {"a header array past the protocol's limit", word(good, 12, (1u << 26) + 8)},
        {"a message past the protocol's limit", word(good, 4, 1u << 27)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = c.authenticated ? text("OK 0\r\n") : Bytes{};
        stream.insert(stream.end(), c.stream.begin(), c.stream.end());
        // The oversized messages never arrive in full, so the reader has to refuse them by the
        // lengths they claim. One that waited for the rest would reach the end of the stream with
        // `broken` still false.
        EXPECT_TRUE(feed(stream, 512, [](const auto&) { return true; }).broken);
    }
}

// Checks `stepsWithoutReading` against what `next` really does: first along the life of one
// reader, then from a table of states, each reached by a fresh reader.
TEST(BusMessageReader, StepsWithoutReadingOnlyWhileATakeWouldGetSomewhere) {
    const auto message = marshal({G_DBUS_MESSAGE_TYPE_METHOD_RETURN, ":1.5", nullptr, nullptr, 300},
                                 G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    BusMessageReader reader;
    const auto put = [&](const Bytes& bytes, std::size_t from, std::size_t to) {
        std::memcpy(reader.room().data(), bytes.data() + from, to - from);
        reader.filled(to - from);
    };
    const auto admitAll = [](const auto&) { return true; };
    const auto ok = text("OK 0\r\n");
    put(ok, 0, 3);
    EXPECT_FALSE(reader.stepsWithoutReading()) << "half a line";
    put(ok, 3, ok.size());
    EXPECT_TRUE(reader.stepsWithoutReading());
    ASSERT_EQ(reader.next(admitAll), Step::handOn);
    // The header takes 64 bytes, so these 100 hold it whole and 36 bytes of the body: enough to
    // judge the message, not enough to hand it on.
    put(message, 0, 100);
    EXPECT_FALSE(reader.stepsWithoutReading()) << "part of a message";
    EXPECT_EQ(reader.next(admitAll), Step::needMore);
    EXPECT_FALSE(reader.stepsWithoutReading()) << "part of a message that was judged";
    put(message, 100, message.size());
    EXPECT_TRUE(reader.stepsWithoutReading());
    ASSERT_EQ(reader.next(admitAll), Step::handOn);
    EXPECT_FALSE(reader.stepsWithoutReading());

    // What a take does with bytes that are not a whole message.
    const auto stranger = marshal({G_DBUS_MESSAGE_TYPE_SIGNAL, ":1.66", "/a", "PropertiesChanged", 300},
                                  G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    // Only the fixed start of a message, with the body's length at offset 4 set one past what is
    // admitted. Those 16 bytes are all the reader gets to decide by.
    auto tooLong = Bytes(message.begin(), message.begin() + 16);
    const std::uint32_t body = BusMessageReader::longestAdmitted + 1;
    std::memcpy(tooLong.data() + 4, &body, 4);
    struct Case {
        const char* name;
        // Must leave the reader asking for more, which is asserted before `read` goes in. When
        // empty, that step finds nothing and changes nothing.
        Bytes taken;  // read, then taken by a step (a stranger's header whole)
        Bytes read;   // read after
        bool stepsWithoutReading;
    };
    const std::vector<Case> cases = {
        {"more of a stranger's message that is passed over", Bytes(stranger.begin(), stranger.end() - 100),
         Bytes(stranger.end() - 100, stranger.end() - 50), true},
        {"the start of a stream no bus sends", {}, Bytes(16, std::byte{'x'}), true},
        {"the start of a message too long to admit", {}, tooLong, true},
        {"the start of a message that may be admitted", {}, Bytes(message.begin(), message.begin() + 16), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BusMessageReader fresh;
        const auto fill = [&](const Bytes& bytes) {
            if (bytes.empty()) return;  // memcpy takes no null, which an empty vector may hold
            std::memcpy(fresh.room().data(), bytes.data(), bytes.size());
            fresh.filled(bytes.size());
        };
        fill(ok);
        ASSERT_EQ(fresh.next(busOrReplies), Step::handOn);
        fill(c.taken);
        ASSERT_EQ(fresh.next(busOrReplies), Step::needMore);
        fill(c.read);
        EXPECT_EQ(fresh.stepsWithoutReading(), c.stepsWithoutReading);
        // Noted before the step, which may use up bytes.
        const auto before = fresh.buffered();
        // A step can make headway and still ask for more: of the stranger's last 100 bytes only 50
        // have come, so the message is not over, but those 50 are dropped and the buffer shrinks.
        // The step has to run before `buffered` is read again, which the order of the two operands
        // ensures.
        const bool gotSomewhere = fresh.next(busOrReplies) != Step::needMore || fresh.buffered() < before;
        EXPECT_EQ(gotSomewhere, c.stepsWithoutReading) << "what a take did";
    }
}

}  // namespace
}  // namespace velora::netconfig
