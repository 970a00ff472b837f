#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace velora::netconfig {

// Splits what a bus sends one connection into messages, and judges each by its header before
// anything of it is kept: a message it admits is handed on whole; any other is passed over as its
// bytes come, so that a stranger's message costs neither reads of its own nor memory of its size.
// Before the messages come the lines of the authentication, which are handed on as they are.
//
// The bus checks every message it passes on, so a stream that breaks the framing is no bus's: it
// ends the connection. A header this reader cannot take apart only keeps its message out.
class BusMessageReader {
public:
    enum class Type : std::uint8_t { methodCall = 1, methodReturn = 2, error = 3, signal = 4 };
    // What a message's header says of it; the texts live in the reader until the next step.
    struct Header {
        Type type = Type::signal;
        std::string_view sender;
        std::string_view path;
        std::string_view interface;
        std::string_view member;
    };
    using Admit = std::function<bool(const Header&)>;

    enum class Step {
        handOn,      // `handedOn()` holds a line of the authentication, or a whole admitted message
        passedOver,  // a message that was not admitted has been passed over, whole
        needMore,    // nothing whole is left: read more into `room()`
        broken,      // not a bus's stream
    };

    // Read at once: a few hundred small messages.
    static constexpr std::size_t readSize = 64 << 10;
    // A header longer than this is nobody's that a connection to resolved admits.
    static constexpr std::size_t longestHeader = 64 << 10;
    // And so is a message longer than this: it is passed over even when its header is admitted.
    static constexpr std::size_t longestAdmitted = 4 << 20;

    // Where the next read goes, `readSize` long, and how much of it the read filled.
    std::span<std::byte> room();
    void filled(std::size_t bytes);
    // Takes the next message, or line, out of what has been read.
    Step next(const Admit& admit);
    // After `Step::handOn`, until the next step.
    std::span<const std::byte> handedOn() const { return handedOn_; }
    // Whether the next step gets somewhere without another read: a whole line or message has been
    // read and not taken, or some of a message being passed over (or a stream already broken).
    bool stepsWithoutReading() const;
    // Bytes read and not yet taken.
    std::size_t buffered() const { return available(); }
    // Whether the authentication is over: what is handed on from now on are messages.
    bool readingMessages() const { return !std::holds_alternative<Authenticating>(phase_); }

private:
    // The fixed start of every message, as its byte order gives it.
    struct Start {
        bool littleEndian = true;
        std::uint8_t type = 0;
        std::size_t headerEnd = 0;  // where its header's fields end, from the message's start
        std::size_t length = 0;     // the whole message's
    };
    // Where the reader is in the stream: one phase at a time.
    // The lines of the authentication, until the bus's "OK".
    struct Authenticating {};
    // At the start of a message that is not judged yet, or not yet here.
    struct AtMessage {};
    // The message ahead was admitted; it is `length` long and not all here yet.
    struct Admitted {
        std::size_t length;
    };
    // `left` bytes of a message that was not admitted are still to come, and go unkept.
    struct PassingOver {
        std::size_t left;
    };
    using Phase = std::variant<Authenticating, AtMessage, Admitted, PassingOver>;

    // The fixed start of the message ahead, once its bytes are here; none for a stream no bus sends.
    std::optional<Start> start() const;
    Step nextLine();
    Step nextMessage(const Admit& admit);
    Step handOn(std::size_t length);
    std::size_t available() const { return end_ - begin_; }
    const std::byte* ahead() const { return buffer_.data() + begin_; }

    std::vector<std::byte> buffer_;
    std::size_t begin_ = 0;  // what has been read and not yet taken lies in [begin_, end_)
    std::size_t end_ = 0;
    Phase phase_ = Authenticating{};
    std::span<const std::byte> handedOn_;
};

}  // namespace velora::netconfig
