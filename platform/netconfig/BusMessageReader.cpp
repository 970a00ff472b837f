#include "platform/netconfig/BusMessageReader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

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
    // connection carries, a text that is none of the protocol's, or a field that runs past the
    // header's end.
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
                    if (length >= end_ - std::min(at, end_) || !terminated(at, length)) return false;
                    text = std::string_view(reinterpret_cast<const char*>(message_ + at), length);
                    at += length + 1;
                    break;
                }
                case 'g': {
                    if (at + 1 > end_) return false;
                    const std::size_t length = byteAt(at);
                    at += 1;
                    if (length >= end_ - std::min(at, end_) || !terminated(at, length)) return false;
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
    // A text of the protocol: `length` bytes, none of them nul, then a nul.
    bool terminated(std::size_t at, std::size_t length) const {
        return byteAt(at + length) == 0 && std::memchr(message_ + at, 0, length) == nullptr;
    }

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
    if (auto* passing = std::get_if<PassingOver>(&phase_)) {
        const std::size_t passed = std::min(passing->left, available());
        begin_ += passed;
        passing->left -= passed;
        if (passing->left > 0) return Step::needMore;
        phase_ = AtMessage{};
        return Step::passedOver;
    }
    if (std::holds_alternative<Authenticating>(phase_)) return nextLine();
    return nextMessage(admit);
}

BusMessageReader::Step BusMessageReader::nextLine() {
    const std::string_view text(reinterpret_cast<const char*>(ahead()), available());
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) return available() > longestLine ? Step::broken : Step::needMore;
    const std::string_view line = text.substr(0, end + 2);
    // The bus's "OK" is its last line only because the connection never asks to pass descriptors
    // (SystemBus turns that off in sd-bus): when asked, the bus answers "AGREE_UNIX_FD" after it.
    if (line.starts_with("OK ")) phase_ = AtMessage{};
    return handOn(line.size());
}

bool BusMessageReader::stepsWithoutReading() const {
    if (available() == 0) return false;
    return std::visit(
        [&]<class Current>(const Current& phase) {
            if constexpr (std::is_same_v<Current, PassingOver>) {
                return true;  // what was read of it is passed over at the next step
            } else if constexpr (std::is_same_v<Current, Authenticating>) {
                return std::string_view(reinterpret_cast<const char*>(ahead()), available()).find("\r\n") !=
                       std::string_view::npos;
            } else if constexpr (std::is_same_v<Current, Admitted>) {
                return available() >= phase.length;
            } else {
                if (available() < fixedHeader) return false;
                const auto message = start();
                // A broken stream steps on, to tell of it, and so does a message too long to admit,
                // to pass over what came of it; any other once it is whole.
                return !message || message->length > longestAdmitted || available() >= message->length;
            }
        },
        phase_);
}

std::optional<BusMessageReader::Start> BusMessageReader::start() const {
    const std::byte* message = ahead();
    const char endianness = static_cast<char>(message[0]);
    if ((endianness != 'l' && endianness != 'B') || static_cast<std::uint8_t>(message[3]) != 1) return std::nullopt;
    Start start;
    start.littleEndian = endianness == 'l';
    start.type = static_cast<std::uint8_t>(message[1]);
    const std::size_t body = wordAt(message + 4, start.littleEndian);
    const std::size_t fields = wordAt(message + 12, start.littleEndian);
    if (fields > longestArray) return std::nullopt;
    start.headerEnd = fixedHeader + fields;
    start.length = aligned(start.headerEnd, 8) + body;
    if (start.length > longestMessage) return std::nullopt;
    return start;
}

BusMessageReader::Step BusMessageReader::nextMessage(const Admit& admit) {
    if (const auto* admitted = std::get_if<Admitted>(&phase_)) {
        if (available() < admitted->length) return Step::needMore;
        const std::size_t length = admitted->length;
        phase_ = AtMessage{};
        return handOn(length);
    }
    if (available() < fixedHeader) return Step::needMore;
    const auto message = start();
    if (!message) return Step::broken;
    bool admitted = false;
    if (aligned(message->headerEnd, 8) <= longestHeader && message->length <= longestAdmitted) {
        if (available() < message->headerEnd) return Step::needMore;
        Header header;
        header.type = static_cast<Type>(message->type);
        admitted = message->type >= 1 && message->type <= 4 &&
                   FieldReader(ahead(), message->headerEnd, message->littleEndian).read(header) && admit(header);
    }
    if (!admitted) {
        phase_ = PassingOver{message->length};
        return next(admit);
    }
    phase_ = Admitted{message->length};
    return next(admit);
}

BusMessageReader::Step BusMessageReader::handOn(std::size_t length) {
    handedOn_ = {ahead(), length};
    begin_ += length;
    return Step::handOn;
}

}  // namespace velora::netconfig
