#include "platform/netconfig/SystemBus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/files/Files.h"
#include "runtime/UniqueFd.h"

namespace velora::netconfig {
namespace {

using Clock = std::chrono::steady_clock;

// Errors that sd-bus makes up itself for a call that got no answer.
bool meansNoAnswer(std::string_view name) {
    return name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_DISCONNECTED;
}

// Connects `socket` (non-blocking) to the unix socket at `path`, trying again while the bus's
// backlog is full, until the deadline. A path too long for an address is reached through its folder.
bool connectTo(int socket, const std::filesystem::path& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    UniqueFd folder;
    std::string name = path.string();
    if (name.size() >= sizeof address.sun_path) {
        folder = UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return false;
        name = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
        if (name.size() >= sizeof address.sun_path) return false;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    for (;;) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        (void)::poll(nullptr, 0, 5);
    }
}

}  // namespace

// The socket to the bus, which sd-bus writes to through a copy of it and which is read here; the
// pair through which sd-bus reads what is admitted; and what the connection's users wait on: the
// socket, and an eventfd that is readable while whole messages wait in the reader (read with a
// call's answer, or left at a limit), of which the socket will not tell again. sd-bus owns its
// ends, and goes first.
struct SystemBus::Connection {
    UniqueFd socket;
    UniqueFd feed;
    UniqueFd left;
    UniqueFd poll;
    bool leftTold = false;
    BusMessageReader reader;
    SignalFilter filter;
    SignalHandler signal;
    bool ended = false;
    // While a message goes on to sd-bus, whose handlers run meanwhile, nothing more is taken from
    // the socket: the message's bytes lie in the reader, whose buffer a read moves.
    bool handingOn = false;
    std::size_t admitted = 0;
    std::unique_ptr<sd_bus, Release> bus;

    bool watch() {
        left = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        poll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!left || !poll) return false;
        for (const int fd : {socket.get(), left.get()}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (::epoll_ctl(poll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
        }
        return true;
    }

    void tellLeft() {
        const bool whole = !ended && reader.stepsWithoutReading();
        if (whole == leftTold) return;
        std::uint64_t count = 1;
        [[maybe_unused]] const auto done =
            whole ? ::write(left.get(), &count, sizeof count) : ::read(left.get(), &count, sizeof count);
        leftTold = whole;
    }

    bool admits(const BusMessageReader::Header& header) const {
        switch (header.type) {
            // Only the peer a call went to may answer it: the bus passes on no other reply.
            case BusMessageReader::Type::methodReturn:
            case BusMessageReader::Type::error:
                return true;
            case BusMessageReader::Type::signal:
                return !filter || filter(header);
            case BusMessageReader::Type::methodCall:
                return false;
        }
        return false;
    }

    // Lets sd-bus take in what was handed on and send what it holds, giving the handler each
    // signal it reads; false once the connection has ended.
    bool runBus() {
        for (;;) {
            sd_bus_message* message = nullptr;
            const int processed = sd_bus_process(bus.get(), &message);
            if (message) {
                uint8_t type = 0;
                if (signal && sd_bus_message_get_type(message, &type) >= 0 && type == SD_BUS_MESSAGE_SIGNAL)
                    signal(message);
                sd_bus_message_unref(message);
            }
            if (processed < 0) return false;
            if (processed == 0) return open();
        }
    }

    bool open() const { return !ended && sd_bus_is_open(bus.get()) > 0; }

    // The socket's end, or a stream no bus sends: sd-bus reads the end of what it was given.
    void end() {
        ended = true;
        (void)::shutdown(feed.get(), SHUT_WR);
        (void)runBus();
    }

    void handOn(std::span<const std::byte> bytes) {
        handingOn = true;
        struct Done {
            bool& handingOn;
            ~Done() { handingOn = false; }
        } done{handingOn};
        while (!bytes.empty()) {
            const ssize_t written = ::send(feed.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (written > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(written));
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                end();
                return;
            }
            // sd-bus reads what it needs of a message at a time, so the pair never stays full.
            if (!runBus()) return;
        }
    }

    // Reads the socket once; false when it held nothing, or has ended.
    bool read() {
        const auto room = reader.room();
        const ssize_t got = ::recv(socket.get(), room.data(), room.size(), MSG_DONTWAIT);
        if (got > 0) {
            reader.filled(static_cast<std::size_t>(got));
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) end();
        return false;
    }

    // Takes the next message, reading the socket when nothing whole is left and `reads` allows;
    // false when there is none.
    bool takeOne(int* reads) {
        if (handingOn) return false;
        for (;;) {
            const bool message = reader.readingMessages();
            switch (reader.next([this](const BusMessageReader::Header& header) { return admits(header); })) {
                case BusMessageReader::Step::handOn:
                    if (message) ++admitted;
                    handOn(reader.handedOn());
                    return true;
                case BusMessageReader::Step::passedOver:
                    return true;
                case BusMessageReader::Step::broken:
                    end();
                    return false;
                case BusMessageReader::Step::needMore:
                    if (ended || *reads <= 0 || !read()) return false;
                    --*reads;
                    break;
            }
        }
    }
};

void SystemBus::Release::operator()(sd_bus* bus) const {
    // Closed without flushing: a bus that reads nothing must not hold anyone up.
    sd_bus_close_unref(bus);
}

void SystemBus::Release::operator()(sd_bus_message* message) const {
    sd_bus_message_unref(message);
}

std::filesystem::path SystemBus::socketBelow(const std::filesystem::path& systemRoot) {
    return files::resolve(systemRoot, "/run/dbus/system_bus_socket");
}

SystemBus::SystemBus(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
SystemBus::SystemBus(SystemBus&&) noexcept = default;
SystemBus& SystemBus::operator=(SystemBus&&) noexcept = default;
SystemBus::~SystemBus() = default;

Outcome<SystemBus, SystemBus::Failure> SystemBus::connect(const std::filesystem::path& systemRoot, Deadline deadline) {
    const auto path = socketBelow(systemRoot);
    if (!files::lstatIfPresent(path)) return failed(Failure::absent);
    auto connection = std::make_unique<Connection>();
    connection->socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int pair[2];
    if (!connection->socket || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return failed(Failure::unanswered);
    connection->feed = UniqueFd(pair[0]);
    UniqueFd busReads(pair[1]);
    UniqueFd busWrites(::fcntl(connection->socket.get(), F_DUPFD_CLOEXEC, 3));
    sd_bus* made = nullptr;
    if (!busWrites || !connection->watch() || sd_bus_new(&made) < 0) return failed(Failure::unanswered);
    connection->bus.reset(made);
    if (sd_bus_set_fd(made, busReads.get(), busWrites.get()) < 0) return failed(Failure::unanswered);
    (void)busReads.release();
    (void)busWrites.release();
    if (!connectTo(connection->socket.get(), path, deadline)) return failed(Failure::unanswered);
    // A start only begins the connection: the bus's authentication and its answer to the
    // greeting come in while the connection is run below, within the deadline. No descriptors are
    // asked for, so the bus's "OK" is its last line of the authentication, as the reader takes it.
    if (sd_bus_set_bus_client(made, 1) < 0 || sd_bus_negotiate_fds(made, 0) < 0 || sd_bus_start(made) < 0)
        return failed(Failure::unanswered);
    SystemBus bus(std::move(connection));
    if (!bus.runUntil([made] { return sd_bus_is_ready(made) > 0; }, deadline)) return failed(Failure::unanswered);
    return bus;
}

int SystemBus::descriptor() const {
    return connection_->poll.get();
}

std::size_t SystemBus::waiting() const {
    int queued = 0;
    if (::ioctl(connection_->socket.get(), FIONREAD, &queued) != 0) queued = 0;
    return static_cast<std::size_t>(queued) + connection_->reader.buffered();
}

bool SystemBus::open() const {
    return connection_->open();
}

std::size_t SystemBus::admitted() const {
    return connection_->admitted;
}

void SystemBus::onSignal(SignalHandler handler) {
    connection_->signal = std::move(handler);
}

void SystemBus::admitSignals(SignalFilter filter) {
    connection_->filter = std::move(filter);
}

bool SystemBus::runUntil(const std::function<bool()>& done, Deadline deadline) const {
    auto& connection = *connection_;
    sd_bus* bus = connection.bus.get();
    // What came after the answer is taken in after the caller has taken the answer.
    struct TellLeft {
        Connection& connection;
        ~TellLeft() { connection.tellLeft(); }
    } tellLeft{connection};
    // A signal handler's call while its message is handed on could only wait out its deadline.
    if (connection.handingOn) return done();
    for (;;) {
        if (done()) return true;
        if (!connection.runBus()) return done();
        if (done()) return true;
        // The socket is read in turns with the deadline's checks.
        constexpr int readsAtOnce = 16;
        int reads = readsAtOnce;
        bool took = false;
        while (!done() && connection.takeOne(&reads)) took = true;
        if (done()) return true;
        if (!connection.open()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        if (took || reads < readsAtOnce) continue;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        std::uint64_t until = 0;
        // sd-bus's own deadlines (its authentication's, a call's) are on the same monotonic clock.
        if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
            const auto own =
                std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(until) - now.time_since_epoch());
            if (own < wait) wait = std::max(own, std::chrono::milliseconds(0));
        }
        const int events = sd_bus_get_events(bus);
        if (events < 0) return false;
        pollfd ready{connection.socket.get(), static_cast<short>(POLLIN | (events & POLLOUT)), 0};
        (void)::poll(&ready, 1, static_cast<int>(wait.count()));
    }
}

SystemBus::Message SystemBus::methodCall(const char* destination, const char* path, const char* interface,
                                         const char* member) const {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(connection_->bus.get(), &message, destination, path, interface, member) < 0)
        return nullptr;
    Message call(message);
    // Nothing here starts a service that is not running.
    (void)sd_bus_message_set_auto_start(message, 0);
    return call;
}

Outcome<SystemBus::Message, SystemBus::CallError> SystemBus::call(Message call, Deadline deadline,
                                                                  std::string* errorName) const {
    if (!call) return failed(CallError::noAnswer);
    struct Pending {
        bool done = false;
        Message reply;
    } pending;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failed(CallError::noAnswer);
    sd_bus_slot* slot = nullptr;
    const int sent = sd_bus_call_async(
        connection_->bus.get(), &slot, call.get(),
        [](sd_bus_message* reply, void* data, sd_bus_error*) {
            auto* pending = static_cast<Pending*>(data);
            pending->reply.reset(sd_bus_message_ref(reply));
            pending->done = true;
            return 1;
        },
        &pending, static_cast<std::uint64_t>(left.count()));
    if (sent < 0) return failed(CallError::noAnswer);
    (void)runUntil([&] { return pending.done; }, deadline);
    // Forgets the call: an answer that comes later is dropped as unknown.
    sd_bus_slot_unref(slot);
    if (!pending.done) return failed(CallError::noAnswer);
    if (sd_bus_message_is_method_error(pending.reply.get(), nullptr) > 0) {
        const sd_bus_error* error = sd_bus_message_get_error(pending.reply.get());
        const std::string_view name = error && error->name ? error->name : "";
        if (errorName) *errorName = name;
        return failed(meansNoAnswer(name) ? CallError::noAnswer : CallError::refused);
    }
    return std::move(pending.reply);
}

bool SystemBus::process(int limit, int* handled) const {
    int count = 0;
    for (int reads = limit; count < limit && connection_->takeOne(&reads);) ++count;
    connection_->tellLeft();
    if (handled) *handled = count;
    return open();
}

}  // namespace velora::netconfig
