#include "platform/netconfig/ResolvedLinks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/UniqueFd.h"
#include "testsupport/TempRoot.h"

namespace velora::netconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Announcement = ResolvedLinks::Announcement;

constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* client = ":1.1";
constexpr const char* resolved = ":1.5";

// A system bus below a root that serves one connection as a script says: it answers Hello, AddMatch
// and who owns resolved's name (":1.5"). From the second such question on, the answer is followed
// at once by the bus's word that resolved left, and both reach the connection in one write, so
// that the connection finds the change already there when it reads the answer. sd-bus serves the
// connection in its server mode, on a thread of its own, writing into a pipe that is passed on.
class ScriptedBus {
public:
    explicit ScriptedBus(const fs::path& root) {
        const fs::path socket = root / "run/dbus/system_bus_socket";
        fs::create_directories(socket.parent_path());
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 1) != 0)
            throw std::runtime_error("cannot listen at " + socket.string());
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        stopRead_ = UniqueFd(ends[0]);
        stopWrite_ = UniqueFd(ends[1]);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedBus() {
        stopWrite_.reset();
        thread_.join();
    }
    ScriptedBus(const ScriptedBus&) = delete;
    ScriptedBus& operator=(const ScriptedBus&) = delete;

    int ownerQuestions() const { return asked_; }

private:
    // Waits until `fd` is readable or the test ends; false at the end or after ten seconds.
    bool readable(int fd) const {
        pollfd fds[] = {{fd, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        return ::poll(fds, 2, 10000) > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
    }

    void serve() {
        if (!readable(listener_.get())) return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        int ends[2];
        if (!connection || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        UniqueFd written(ends[0]);
        UniqueFd writeEnd(ends[1]);
        sd_bus* bus = nullptr;
        sd_id128_t id;
        if (sd_bus_new(&bus) < 0) return;
        const std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> owned(bus, &sd_bus_close_unref);
        if (sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, connection.get(), writeEnd.get()) < 0 ||
            sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0)
            return;
        for (;;) {
            int processed = 0;
            do {
                sd_bus_message* message = nullptr;
                processed = sd_bus_process(bus, &message);
                if (message) {
                    answer(bus, message);
                    sd_bus_message_unref(message);
                }
            } while (processed > 0);
            // All that was written since the last look goes on in one write.
            char bytes[65536];
            const ssize_t length = ::read(written.get(), bytes, sizeof bytes);
            if (length > 0 && ::write(connection.get(), bytes, static_cast<std::size_t>(length)) != length) return;
            if (processed < 0 || !readable(connection.get())) return;
        }
    }

    static void fromTheBus(sd_bus_message* message) {
        sd_bus_message_set_sender(message, busName);
        sd_bus_message_set_destination(message, client);
    }

    void answer(sd_bus* bus, sd_bus_message* call) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_message_new_method_return(call, &reply) < 0) return;
        fromTheBus(reply);
        if (sd_bus_message_is_method_call(call, busName, "Hello") > 0) {
            sd_bus_message_append(reply, "s", client);
        } else if (sd_bus_message_is_method_call(call, busName, "GetNameOwner") > 0) {
            sd_bus_message_append(reply, "s", resolved);
            ++asked_;
        }
        sd_bus_send(bus, reply, nullptr);
        sd_bus_message_unref(reply);
        if (asked_ < 2 || sd_bus_message_is_method_call(call, busName, "GetNameOwner") <= 0) return;
        sd_bus_message* left = nullptr;
        if (sd_bus_message_new_signal(bus, &left, "/org/freedesktop/DBus", busName, "NameOwnerChanged") < 0) return;
        fromTheBus(left);
        sd_bus_message_append(left, "sss", "org.freedesktop.resolve1", resolved, "");
        sd_bus_send(bus, left, nullptr);
        sd_bus_message_unref(left);
    }

    UniqueFd listener_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::atomic<int> asked_ = 0;
    std::thread thread_;
};

// An answer to who owns resolved's name tells how things stood when the bus gave it: a change of the
// owner that the bus sent after it is newer, and what the connection knows in the end.
TEST(ResolvedLinks, AnOwnerChangeTheBusSentAfterItsAnswerToWhoOwnsResolvedIsNotUndoneByThatAnswer) {
    testing::TempRoot root;
    ScriptedBus bus(root.path());
    auto links = ResolvedLinks::connectToBus(root.path());
    ASSERT_TRUE(links);
    std::vector<Announcement> heard;
    ASSERT_TRUE(links->watch([&](Announcement announcement) { heard.push_back(announcement); }));
    EXPECT_EQ(links->owner(), resolved);

    // The answer of its time: resolved held its name when the bus answered.
    EXPECT_EQ(links->running(), true);
    ASSERT_EQ(bus.ownerQuestions(), 2);
    // What came with the answer, unless it was read already, is taken in.
    pollfd readable{links->descriptor(), POLLIN, 0};
    int handled = 0;
    if (::poll(&readable, 1, 0) == 1) {
        ASSERT_TRUE(links->process(16, &handled));
    }
    EXPECT_EQ(links->owner(), "") << "the older answer stands over the change that followed it";
    EXPECT_THAT(heard, ::testing::ElementsAre(Announcement::serversChanged));
}

}  // namespace
}  // namespace velora::netconfig
