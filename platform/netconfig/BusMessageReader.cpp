#include "platform/netconfig/BusMessageReader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace velora::netconfig {
namespace {

// The fixed start of every message: endianness, type, flags, version, the body's length, the
// serial, and the length of the header's array of fields that follows it.
constexpr std::size_t fixedHeader = 16;
// The protocol's own limits: an array, and a whole message.
constexpr std::size_t longestArray = std::size_t{1} << 26;
constexpr std::size_t longestMessage = std::size_t{1} << 27;
// The longest line of the authentication a bus sends.
constexpr std::size_t longestLine = 4096;

enum class FieldCode : std::uint8_t { path = 1, interface = 2, member = 3, sender = 7 };

constexpr std::size_t aligned(std::size_t at, std::size_t to) {
    return (at + to - 1) / to * to;
}

std::uint32_t wordAt(const std::byte* at, bool littleEndian) {
    std::uint8_t b[4];
    std::memcpy(b, at, 4);
    return littleEndian ? b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24
                        : b[3] | b[2] << 8 | b[1] << 16 | std::uint32_t{b[0]} << 24;
}

// Reads a header's fields, within [fixedHeader, end) of `message`.
class FieldReader {
public:
    FieldReader(const std::byte* message, std::size_t end, bool littleEndian)
        : message_(message), end_(end), little_(littleEndian) {}

    // False for a header this reader cannot take apart: a field of a type no message to resolved's
    // connection carries, or one that runs past the header's end.
    bool read(BusMessageReader::Header& header) {
        std::size_t at = fixedHeader;
        while (at < end_) {
            at = aligned(at, 8);
            if (at + 2 > end_) return false;
            const auto code = static_cast<FieldCode>(byteAt(at));
            const std::size_t signatureLength = byteAt(at + 1);
            at += 2;
            if (signatureLength != 1 || at + 2 > end_) return false;
            const char type = static_cast<char>(byteAt(at));
            at += 2;
            std::optional<std::string_view> text;
            switch (type) {
                case 's':
                case 'o': {
                    at = aligned(at, 4);
                    if (at + 4 > end_) return false;
                    const std::size_t length = wordAt(message_ + at, little_);
                    at += 4;
                    if (length >= end_ - std::min(at, end_)) return false;
                    text = std::string_view(reinterpret_cast<const char*>(message_ + at), length);
                    at += length + 1;
                    break;
                }
                case 'g': {
                    if (at + 1 > end_) return false;
                    const std::size_t length = byteAt(at);
                    at += 1;
                    if (length >= end_ - std::min(at, end_)) return false;
                    at += length + 1;
                    break;
                }
                case 'u':
                    at = aligned(at, 4) + 4;
                    if (at > end_) return false;
                    break;
                default:
                    return false;
            }
            const char expected = code == FieldCode::path ? 'o' : 's';
            switch (code) {
                case FieldCode::path:
                case FieldCode::interface:
                case FieldCode::member:
                case FieldCode::sender:
                    if (type != expected || !text) return false;
                    (code == FieldCode::path        ? header.path
                     : code == FieldCode::interface ? header.interface
                     : code == FieldCode::member    ? header.member
                                                    : header.sender) = *text;
                    break;
                default:
                    break;
            }
        }
        return true;
    }

private:
    std::uint8_t byteAt(std::size_t at) const { return static_cast<std::uint8_t>(message_[at]); }

    const std::byte* message_;
    std::size_t end_;
    bool little_;
};

}  // namespace

std::span<std::byte> BusMessageReader::room() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // What an admitted message of some size took is not kept.
        if (buffer_.size() > readSize) {
            buffer_.resize(readSize);
            buffer_.shrink_to_fit();
        }
    } else if (begin_ > 0 && buffer_.size() - end_ < readSize) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, available());
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() < end_ + readSize) buffer_.resize(end_ + readSize);
    return {buffer_.data() + end_, readSize};
}

void BusMessageReader::filled(std::size_t bytes) {
    end_ += std::min(bytes, buffer_.size() - end_);
}

BusMessageReader::Step BusMessageReader::next(const Admit& admit) {
    handedOn_ = {};
    if (skipping_ > 0) {
        const std::size_t passed = std::min(skipping_, available());
        begin_ += passed;
        skipping_ -= passed;
        return skipping_ > 0 ? Step::needMore : Step::passedOver;
    }
    return authenticated_ ? nextMessage(admit) : nextLine();
}

BusMessageReader::Step BusMessageReader::nextLine() {
    const std::string_view text(reinterpret_cast<const char*>(buffer_.data() + begin_), available());
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) return available() > longestLine ? Step::broken : Step::needMore;
    const std::string_view line = text.substr(0, end + 2);
    // The bus's last word before the messages; nothing here asks it to pass descriptors.
    if (line.starts_with("OK ")) authenticated_ = true;
    handedOn_ = {buffer_.data() + begin_, line.size()};
    begin_ += line.size();
    return Step::handOn;
}

bool BusMessageReader::holdsWhole() const {
    if (available() == 0) return false;
    if (skipping_ > 0) return true;  // what was read of it is passed over at the next step
    if (!authenticated_) {
        const std::string_view text(reinterpret_cast<const char*>(buffer_.data() + begin_), available());
        return text.find("\r\n") != std::string_view::npos;
    }
    if (available() < fixedHeader) return false;
    const auto length = messageLength();
    // A broken stream counts as whole, and so does a message too long to admit: the next step tells
    // of the one, and passes over what came of the other.
    return !length || available() >= *length || *length > longestAdmitted;
}

std::optional<std::size_t> BusMessageReader::messageLength() const {
    const std::byte* message = buffer_.data() + begin_;
    const char endianness = static_cast<char>(message[0]);
    if ((endianness != 'l' && endianness != 'B') || static_cast<std::uint8_t>(message[3]) != 1) return std::nullopt;
    const bool little = endianness == 'l';
    const std::size_t body = wordAt(message + 4, little);
    const std::size_t fields = wordAt(message + 12, little);
    if (fields > longestArray) return std::nullopt;
    const std::size_t total = aligned(fixedHeader + fields, 8) + body;
    if (total > longestMessage) return std::nullopt;
    return total;
}

BusMessageReader::Step BusMessageReader::nextMessage(const Admit& admit) {
    if (available() < fixedHeader) return Step::needMore;
    const auto length = messageLength();
    if (!length) return Step::broken;
    const std::byte* message = buffer_.data() + begin_;
    const std::size_t total = *length;
    const std::size_t headerEnd = fixedHeader + wordAt(message + 12, static_cast<char>(message[0]) == 'l');
    if (admitted_ == 0) {
        bool admitted = false;
        if (aligned(headerEnd, 8) <= longestHeader && total <= longestAdmitted) {
            if (available() < headerEnd) return Step::needMore;
            Header header;
            const auto type = static_cast<std::uint8_t>(message[1]);
            header.type = static_cast<Type>(type);
            admitted = type >= 1 && type <= 4 &&
                       FieldReader(message, headerEnd, static_cast<char>(message[0]) == 'l').read(header) &&
                       admit(header);
        }
        if (!admitted) {
            skipping_ = total;
            return next(admit);
        }
        admitted_ = total;
    }
    if (available() < admitted_) return Step::needMore;
    handedOn_ = {message, admitted_};
    begin_ += admitted_;
    admitted_ = 0;
    return Step::handOn;
}

}  // namespace velora::netconfig
