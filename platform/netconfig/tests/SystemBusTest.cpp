#include "platform/netconfig/SystemBus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netconfig/NameServerWatch.h"
#include "platform/netconfig/ResolvedLinks.h"
#include "platform/netconfig/tests/BusPeers.h"
#include "runtime/UniqueFd.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/FakeResolved.h"

namespace velora::netconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends each of `targets` `count` forged announcements of resolved's and forged words of the bus
// that the forger holds resolved's name, of `bytes` each at least; then waits until the bus has
// passed them all on (its answer to a call sent after them).
void forge(GDBusConnection* forger, const std::vector<std::string>& targets, int count, std::size_t bytes = 0) {
    const std::string padding(bytes, 'x');
    for (int i = 0; i < count; ++i) {
        for (const auto& target : targets) {
            GVariantBuilder changed;
            g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&changed, "{sv}", "Padding", g_variant_new_string(padding.c_str()));
            ASSERT_TRUE(g_dbus_connection_emit_signal(
                forger, target.c_str(), "/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties",
                "PropertiesChanged", g_variant_new("(sa{sv}as)", "org.freedesktop.resolve1.Manager", &changed, nullptr),
                nullptr));
            ASSERT_TRUE(g_dbus_connection_emit_signal(
                forger, target.c_str(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                g_variant_new("(sss)", "org.freedesktop.resolve1", "", g_dbus_connection_get_unique_name(forger)),
                nullptr));
        }
    }
    GVariant* id =
        g_dbus_connection_call_sync(forger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    ASSERT_NE(id, nullptr);
    g_variant_unref(id);
}

// Takes in what comes on `descriptor` with `process` until `done` holds or ten seconds pass.
bool takeUntil(int descriptor, const std::function<bool()>& process, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable{descriptor, POLLIN, 0};
        if (left.count() <= 0) return false;
        if (::poll(&readable, 1, static_cast<int>(left.count())) == 1 && !process()) return done();
    }
    return true;
}

// Another user's signals to the helper's connection, however they claim to be resolved's or the
// bus's, are passed over on their header: sd-bus never reads one. resolved's own announcement is.
TEST(SystemBus, OnlyTheBussAndResolvedsSignalsGoOnToSdBus) {
    testing::TempRoot root;
    auto bus = testing::systemBusBelow(root.path());
    testing::FakeResolved resolved(*bus);
    auto links = ResolvedLinks::connect(root.path());
    ASSERT_TRUE(links);
    int announced = 0;
    ASSERT_TRUE(links->watch([&](ResolvedLinks::Announcement) { ++announced; }));
    ASSERT_FALSE(links->owner().empty());
    PeerConnection forger(bus->connect());
    const auto targets = otherConnections(forger.get());
    const auto before = links->admitted();

    forge(forger.get(), targets, 300);
    // resolved's change comes after every forged one.
    resolved.setLinkDNS(3, {"2:10.77.0.1"});
    ASSERT_TRUE(takeUntil(
        links->descriptor(),
        [&] {
            int handled = 0;
            return links->process(64, &handled);
        },
        [&] { return announced > 0; }));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(links->admitted() - before, 1u) << "others' signals went on to sd-bus";
}

// A system bus's socket below one root that passes every connection on to a real bus, and can put
// into what the bus sends bytes no bus sends.
class BusProxy {
public:
    BusProxy(const fs::path& root, const std::string& busAddress) {
        const auto path = root / "run/dbus/system_bus_socket";
        fs::create_directories(path.parent_path());
        target_ = busAddress.substr(busAddress.find('=') + 1);
        target_ = target_.substr(0, target_.find(','));
        listener_ = listening(path);
        for (auto* pipe : {&stop_, &wake_}) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
            pipe->first = UniqueFd(ends[0]);
            pipe->second = UniqueFd(ends[1]);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~BusProxy() {
        stop_.second.reset();
        thread_.join();
    }
    BusProxy(const BusProxy&) = delete;
    BusProxy& operator=(const BusProxy&) = delete;

    int connections() const { return accepted_; }
    // The next bytes the newest connection gets, between two of the bus's messages: a byte order
    // that is none.
    void breakStream() {
        const std::scoped_lock guard(lock_);
        breakNext_ = true;
        const char wake = 1;
        [[maybe_unused]] auto written = ::write(wake_.second.get(), &wake, 1);
    }

private:
    static UniqueFd listening(const fs::path& path) {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket.get(), 4) != 0)
            throw std::runtime_error("cannot listen at " + path.string());
        return socket;
    }

    UniqueFd connectToBus() const {
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, target_.c_str(), sizeof address.sun_path - 1);
        if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
        return socket;
    }

    // One thread passes every connection's bytes both ways, whole reads at a time.
    void serve() {
        struct Pair {
            UniqueFd client, bus;
        };
        std::vector<Pair> pairs;
        for (;;) {
            std::vector<pollfd> fds = {
                {stop_.first.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {wake_.first.get(), POLLIN, 0}};
            for (const auto& pair : pairs) {
                fds.push_back({pair.client.get(), POLLIN, 0});
                fds.push_back({pair.bus.get(), POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 10000) <= 0 || fds[0].revents != 0) return;
            const std::size_t polled = pairs.size();
            if (fds[1].revents & POLLIN) {
                UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                UniqueFd bus = connectToBus();
                if (client && bus) pairs.push_back({std::move(client), std::move(bus)});
                ++accepted_;
            }
            if (fds[2].revents & POLLIN) {
                char wake[16];
                [[maybe_unused]] auto read = ::read(wake_.first.get(), wake, sizeof wake);
                const std::scoped_lock guard(lock_);
                if (breakNext_ && !pairs.empty()) {
                    const char noOrder[16] = "x";
                    [[maybe_unused]] auto written = ::write(pairs.back().client.get(), noOrder, sizeof noOrder);
                }
                breakNext_ = false;
            }
            for (std::size_t i = 0; i < polled; ++i) {
                for (const auto& [from, to] : {std::pair{fds[3 + 2 * i], pairs[i].bus.get()},
                                               std::pair{fds[4 + 2 * i], pairs[i].client.get()}}) {
                    if (from.revents == 0) continue;
                    char bytes[65536];
                    const ssize_t length = ::read(from.fd, bytes, sizeof bytes);
                    if (length <= 0 || ::write(to, bytes, static_cast<std::size_t>(length)) != length) {
                        pairs[i].client.reset();
                        pairs[i].bus.reset();
                    }
                }
            }
            std::erase_if(pairs, [](const Pair& pair) { return !pair.client; });
        }
    }

    std::string target_;
    UniqueFd listener_;
    std::pair<UniqueFd, UniqueFd> stop_, wake_;  // pipes: their read ends, then their write ends
    std::mutex lock_;
    bool breakNext_ = false;
    std::atomic<int> accepted_ = 0;
    std::thread thread_;
};

// A stream that no bus sends can only be someone else's on the way: the connection ends there, the
// watch says so, and a new one is made and heard.
TEST(SystemBus, AStreamNoBusSendsEndsTheConnectionAndTheWatchConnectsAgain) {
    testing::TempRoot root;
    testing::TempRoot busRoot;
    auto bus = testing::systemBusBelow(busRoot.path());
    testing::FakeResolved resolved(*bus);
    BusProxy proxy(root.path(), bus->address());
    NameServerWatch watch(root.path());
    ASSERT_EQ(watch.connectBus(ResolvedLinks::within()), NameServerWatch::Bus::connected);
    const auto look = [&](const std::function<bool(const NameServerWatch::Changes&)>& wanted) {
        bool seen = false;
        return takeUntil(
                   watch.descriptor(),
                   [&] {
                       seen = wanted(watch.consume()) || seen;
                       return true;
                   },
                   [&] { return seen; }) &&
               seen;
    };

    proxy.breakStream();
    ASSERT_TRUE(look([](const auto& changes) { return changes.busLost; })) << "the broken connection was kept";
    EXPECT_EQ(watch.bus(), nullptr);
    ASSERT_EQ(watch.connectBus(ResolvedLinks::within()), NameServerWatch::Bus::connected);
    EXPECT_EQ(proxy.connections(), 2);
    resolved.setLinkDNS(3, {"2:10.77.0.2"});
    EXPECT_TRUE(look([](const auto& changes) { return changes.servers; }));
    EXPECT_TRUE(watch.bus()->servers());
}

// A signal handler runs while its message goes on to sd-bus, with the message's bytes in the
// connection's own buffer: whatever it calls takes nothing from the socket then, and every message
// arrives whole, big ones too.
TEST(SystemBus, AHandlerThatReachesTheConnectionTakesNothingWhileItsMessageGoesOn) {
    testing::TempRoot root;
    auto bus = testing::systemBusBelow(root.path());
    auto connected = SystemBus::connect(root.path(), ResolvedLinks::within());
    ASSERT_TRUE(connected);
    SystemBus& own = *connected;
    int signals = 0;
    int answered = 0;
    int taken = 0;
    std::size_t longest = 0;
    own.onSignal([&](sd_bus_message* message) {
        ++signals;
        const char* padding = nullptr;
        if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") > 0 &&
            sd_bus_message_skip(message, "s") >= 0 && sd_bus_message_enter_container(message, 'a', "{sv}") > 0 &&
            sd_bus_message_enter_container(message, 'e', "sv") > 0 && sd_bus_message_skip(message, "s") >= 0 &&
            sd_bus_message_read(message, "v", "s", &padding) > 0)
            longest = std::max(longest, std::strlen(padding));
        if (own.call(own.methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"),
                     ResolvedLinks::within(2s)))
            ++answered;
        int handled = 0;
        (void)own.process(16, &handled);
        taken += handled;
    });
    PeerConnection forger(bus->connect());
    const std::string sender = g_dbus_connection_get_unique_name(forger.get());
    own.admitSignals([&](const BusMessageReader::Header& header) { return header.sender == sender; });
    const auto targets = otherConnections(forger.get());
    ASSERT_EQ(targets.size(), 1u);
    forge(forger.get(), targets, 3, 1 << 20);
    forge(forger.get(), targets, 20);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(takeUntil(
        own.descriptor(), [&] { return own.process(64); }, [&] { return signals == 2 * 23; }))
        << signals << " signals";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "a handler's call waited for an answer";
    EXPECT_EQ(longest, std::size_t{1} << 20) << "a big message was not handed on whole";
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(own.open());
    EXPECT_TRUE(
        own.call(own.methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"),
                 ResolvedLinks::within()));
}

}  // namespace
}  // namespace velora::netconfig
