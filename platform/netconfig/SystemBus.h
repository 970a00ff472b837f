#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/netconfig/BusMessageReader.h"
#include "platform/netconfig/Outcome.h"

using sd_bus = struct sd_bus;
using sd_bus_message = struct sd_bus_message;

namespace velora::netconfig {

// A connection to the system bus whose socket lies below the system root (never from the
// environment), on which nothing blocks beyond the deadline its caller gives: the bus's
// authentication included. Anyone may send the connection as much as the bus takes, so what comes
// is read in large blocks and each message is judged by its header first: replies and the signals
// admitted go on to sd-bus, in the order the bus sent them, and to the handler, which reads a body
// only once it trusts the sender; every other message is passed over unread and unkept. No thread;
// six descriptors (the socket and sd-bus's copy of it, the pair sd-bus reads admitted messages from,
// and the eventfd and epoll its users wait on); no file descriptors are accepted.
class SystemBus {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    enum class Failure {
        absent,      // no bus socket below the root: this machine has no system bus now
        unanswered,  // the socket is there, but the bus did not take the connection by the deadline
    };
    // Gets every admitted signal, with only its header read; it must not keep the message. It
    // reaches the connection in vain: nothing is taken in while a message goes on, so a call made
    // from it gets no answer and `process` takes nothing.
    using SignalHandler = std::function<void(sd_bus_message*)>;
    // Judges a signal by its header: one refused never reaches sd-bus or the handler.
    using SignalFilter = std::function<bool(const BusMessageReader::Header&)>;
    struct Release {
        void operator()(sd_bus* bus) const;
        void operator()(sd_bus_message* message) const;
    };
    using Message = std::unique_ptr<sd_bus_message, Release>;
    enum class CallError {
        refused,   // the other end answered with an error
        noAnswer,  // no answer by the deadline, or the connection ended
    };

    static std::filesystem::path socketBelow(const std::filesystem::path& systemRoot);
    static Outcome<SystemBus, Failure> connect(const std::filesystem::path& systemRoot, Deadline deadline);

    SystemBus(SystemBus&&) noexcept;
    SystemBus& operator=(SystemBus&&) noexcept;
    ~SystemBus();

    // Readable when there is something to take in.
    int descriptor() const;
    // Bytes that have come and are not taken in yet.
    std::size_t waiting() const;
    bool open() const;
    // How many messages went on to sd-bus (answers and admitted signals) since the connection was
    // made; every other message cost a share of a read.
    std::size_t admitted() const;
    void onSignal(SignalHandler handler);
    // Signals admitted from now on; every one until set. Calls to this connection never are.
    void admitSignals(SignalFilter filter);

    // A method call to build and send with `call`; none when the connection has ended.
    Message methodCall(const char* destination, const char* path, const char* interface, const char* member) const;
    // Sends the call and waits for its reply until the deadline, handing each signal that comes
    // before it to the handler. An error reply carries its name in `errorName`.
    Outcome<Message, CallError> call(Message call, Deadline deadline, std::string* errorName = nullptr) const;
    // Takes in what has arrived without waiting, at most `limit` messages (admitted or passed over)
    // and `limit` reads of the socket, and tells in `handled` how many messages it took: all of the
    // limit when more may be waiting, read or not; fewer only when none is whole. False once the
    // connection has ended.
    bool process(int limit, int* handled = nullptr) const;

private:
    struct Connection;
    explicit SystemBus(std::unique_ptr<Connection> connection);
    // Runs the connection until `done` holds or the deadline passes; false on the deadline or an
    // ended connection.
    bool runUntil(const std::function<bool()>& done, Deadline deadline) const;

    // Where it lives does not move with the connection, so handlers may refer to it.
    std::unique_ptr<Connection> connection_;
};

}  // namespace velora::netconfig
