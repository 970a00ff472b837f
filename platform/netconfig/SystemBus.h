#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/netconfig/Outcome.h"

using sd_bus = struct sd_bus;
using sd_bus_message = struct sd_bus_message;

namespace velora::netconfig {

// A connection to the system bus whose socket lies below the system root (never from the
// environment), on which nothing blocks beyond the deadline its caller gives: the bus's
// authentication included. Messages are read one at a time, in the order the bus sent them, and
// only their header is decoded: a signal goes to the handler, which reads a body only once it
// trusts the sender. No thread, no descriptor but the socket; no file descriptors are accepted.
class SystemBus {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    enum class Failure {
        absent,      // no bus socket below the root: this machine has no system bus now
        unanswered,  // the socket is there, but the bus did not take the connection by the deadline
    };
    // Gets every signal that arrives, with only its header read; it must not keep the message.
    using SignalHandler = std::function<void(sd_bus_message*)>;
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

    SystemBus(SystemBus&&) noexcept = default;
    SystemBus& operator=(SystemBus&&) noexcept = default;
    ~SystemBus() = default;

    int descriptor() const;
    bool open() const;
    void onSignal(SignalHandler handler) { *signal_ = std::move(handler); }

    // A method call to build and send with `call`; none when the connection has ended.
    Message methodCall(const char* destination, const char* path, const char* interface, const char* member) const;
    // Sends the call and waits for its reply until the deadline, handing each signal that comes
    // before it to the handler. An error reply carries its name in `errorName`.
    Outcome<Message, CallError> call(Message call, Deadline deadline, std::string* errorName = nullptr) const;
    // Reads what has arrived without waiting, at most `limit` messages, and tells in `handled` how
    // many it read (all of the limit: messages may be left); false once the connection has ended.
    bool process(int limit, int* handled = nullptr) const;

private:
    SystemBus(std::unique_ptr<sd_bus, Release> bus);
    // Runs the connection until `done` holds or the deadline passes; false on the deadline or an
    // ended connection.
    bool runUntil(const std::function<bool()>& done, Deadline deadline) const;
    void dispatch(sd_bus_message* message) const;

    std::unique_ptr<sd_bus, Release> bus_;
    // Where it lives does not move with the connection, so a handler may refer to it.
    std::unique_ptr<SignalHandler> signal_ = std::make_unique<SignalHandler>();
};

}  // namespace velora::netconfig
