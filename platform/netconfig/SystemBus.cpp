#include "platform/netconfig/SystemBus.h"

#include <malloc.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/files/Files.h"

namespace velora::netconfig {
namespace {

using Clock = std::chrono::steady_clock;

// A bus address's value: every byte but a few safe ones escaped as "%xx".
std::string addressValue(const std::string& path) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string value;
    for (const unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
            c == '-' || c == '_') {
            value += static_cast<char>(c);
        } else {
            value += '%';
            value += hex[c >> 4];
            value += hex[c & 15];
        }
    }
    return value;
}

// Errors that sd-bus makes up itself for a call that got no answer.
bool meansNoAnswer(std::string_view name) {
    return name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_DISCONNECTED;
}

// A message is read whole into one block before its header is looked at. After a block of many
// megabytes the allocator keeps a later one of that size in its heap, where freeing does not give it
// back: so memory that dropped messages left free is handed back at once.
void giveBackFreedMemory() {
    constexpr std::size_t keptAtMost = 4 << 20;
    if (mallinfo2().fordblks > keptAtMost) malloc_trim(0);
}

}  // namespace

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

SystemBus::SystemBus(std::unique_ptr<sd_bus, Release> bus) : bus_(std::move(bus)) {}

Outcome<SystemBus, SystemBus::Failure> SystemBus::connect(const std::filesystem::path& systemRoot, Deadline deadline) {
    const auto socket = socketBelow(systemRoot);
    if (!files::lstatIfPresent(socket)) return failed(Failure::absent);
    sd_bus* made = nullptr;
    if (sd_bus_new(&made) < 0) return failed(Failure::unanswered);
    SystemBus bus{std::unique_ptr<sd_bus, Release>(made)};
    const std::string address = "unix:path=" + addressValue(socket.string());
    // A start only begins the connection: the bus's authentication and its answer to the
    // greeting come in while the connection is run below, within the deadline.
    if (sd_bus_set_address(made, address.c_str()) < 0 || sd_bus_set_bus_client(made, 1) < 0 ||
        sd_bus_negotiate_fds(made, 0) < 0 || sd_bus_start(made) < 0)
        return failed(Failure::unanswered);
    if (!bus.runUntil([made] { return sd_bus_is_ready(made) > 0; }, deadline)) return failed(Failure::unanswered);
    return bus;
}

int SystemBus::descriptor() const {
    return sd_bus_get_fd(bus_.get());
}

bool SystemBus::open() const {
    return sd_bus_is_open(bus_.get()) > 0;
}

void SystemBus::dispatch(sd_bus_message* message) const {
    uint8_t type = 0;
    if (*signal_ && sd_bus_message_get_type(message, &type) >= 0 && type == SD_BUS_MESSAGE_SIGNAL) (*signal_)(message);
}

bool SystemBus::runUntil(const std::function<bool()>& done, Deadline deadline) const {
    sd_bus* bus = bus_.get();
    for (;;) {
        if (done()) return true;
        sd_bus_message* message = nullptr;
        const int processed = sd_bus_process(bus, &message);
        if (message) {
            dispatch(message);
            sd_bus_message_unref(message);
        }
        if (processed < 0) return done();
        if (done()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        if (processed > 0) continue;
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
        pollfd ready{sd_bus_get_fd(bus), static_cast<short>(events), 0};
        (void)::poll(&ready, 1, static_cast<int>(wait.count()));
    }
}

SystemBus::Message SystemBus::methodCall(const char* destination, const char* path, const char* interface,
                                         const char* member) const {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &message, destination, path, interface, member) < 0) return nullptr;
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
        bus_.get(), &slot, call.get(),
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
    for (; count < limit; ++count) {
        sd_bus_message* message = nullptr;
        const int processed = sd_bus_process(bus_.get(), &message);
        if (message) {
            dispatch(message);
            sd_bus_message_unref(message);
        }
        if (processed <= 0) break;
    }
    if (count > 0) giveBackFreedMemory();
    if (handled) *handled = count;
    return open();
}

}  // namespace velora::netconfig
