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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
        sd_bus_message_unref(held_);
    }
    ScriptedBus(const ScriptedBus&) = delete;
    ScriptedBus& operator=(const ScriptedBus&) = delete;

    int ownerQuestions() const { return asked_; }
    // The calls to resolved, each with whether it may start a service that is not running.
    std::vector<std::pair<std::string, bool>> callsToResolved() const {
        const std::scoped_lock guard(lock_);
        return toResolved_;
    }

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

    // The bus's word that `name` changed owner, as it sends it to a connection that asked for it.
    static void ownerChanged(sd_bus* bus, const char* name, const char* before, const char* after) {
        sd_bus_message* changed = nullptr;
        if (sd_bus_message_new_signal(bus, &changed, "/org/freedesktop/DBus", busName, "NameOwnerChanged") < 0) return;
        fromTheBus(changed);
        sd_bus_message_append(changed, "sss", name, before, after);
        sd_bus_send(bus, changed, nullptr);
        sd_bus_message_unref(changed);
    }

    void answer(sd_bus* bus, sd_bus_message* call) {
        if (const char* to = sd_bus_message_get_destination(call);
            to && std::string_view(to) == "org.freedesktop.resolve1") {
            const std::scoped_lock guard(lock_);
            toResolved_.emplace_back(sd_bus_message_get_member(call), sd_bus_message_get_auto_start(call) > 0);
        }
        // The first SetLinkDefaultRoute is answered late: refused, just before the next call's answer.
        if (sd_bus_message_is_method_call(call, nullptr, "SetLinkDefaultRoute") > 0 && !heldOnce_) {
            held_ = sd_bus_message_ref(call);
            heldOnce_ = true;
            return;
        }
        if (held_) {
            sd_bus_message* refused = nullptr;
            if (sd_bus_message_new_method_errorf(held_, &refused, "org.freedesktop.DBus.Error.AccessDenied", "late") >=
                0) {
                fromTheBus(refused);
                sd_bus_send(bus, refused, nullptr);
                sd_bus_message_unref(refused);
            }
            held_ = sd_bus_message_unref(held_);
        }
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
        // Another service's name changes hands: the bus tells of it, as of any name, to a connection
        // whose rules ask for every name's changes.
        if (sd_bus_message_is_method_call(call, nullptr, "SetLinkDNS") > 0) {
            ownerChanged(bus, "org.freedesktop.resolve2", "", ":1.9");
            ownerChanged(bus, "org.freedesktop.resolve1.Other", "", ":1.9");
        }
        if (asked_ < 2 || sd_bus_message_is_method_call(call, busName, "GetNameOwner") <= 0) return;
        ownerChanged(bus, "org.freedesktop.resolve1", resolved, "");
    }

    UniqueFd listener_;
    UniqueFd stopRead_;
    UniqueFd stopWrite_;
    std::atomic<int> asked_ = 0;
    sd_bus_message* held_ = nullptr;  // the serving thread's own
    bool heldOnce_ = false;
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, bool>> toResolved_;
    std::thread thread_;
};

// A connection to the scripted bus that watches resolved and keeps what it announced.
class ResolvedLinksWatch : public ::testing::Test {
protected:
    void SetUp() override {
        auto connected = ResolvedLinks::connectToBus(root.path());
        ASSERT_TRUE(connected);
        links.emplace(std::move(*connected));
        ASSERT_TRUE(links->watch([this](Announcement announcement) { heard.push_back(announcement); }));
    }

    testing::TempRoot root;
    ScriptedBus bus{root.path()};
    std::optional<ResolvedLinks> links;
    std::vector<Announcement> heard;
};

// An answer to who owns resolved's name tells how things stood when the bus gave it: a change of the
// owner that the bus sent after it is newer, and what the connection knows in the end.
TEST_F(ResolvedLinksWatch, AnOwnerChangeTheBusSentAfterItsAnswerToWhoOwnsResolvedIsNotUndoneByThatAnswer) {
    EXPECT_EQ(links->owner(), resolved);

    // The answer of its time: resolved held its name when the bus answered.
    EXPECT_EQ(links->running(), true);
    ASSERT_EQ(bus.ownerQuestions(), 2);
    // What came with the answer is taken in after it, once the descriptor tells of it.
    pollfd readable{links->descriptor(), POLLIN, 0};
    int handled = 0;
    ASSERT_EQ(::poll(&readable, 1, 0), 1);
    ASSERT_TRUE(links->process(16, &handled));
    EXPECT_EQ(links->owner(), "") << "the older answer stands over the change that followed it";
    EXPECT_THAT(heard, ::testing::ElementsAre(Announcement::serversChanged));
}

// The bus tells of other names' owners too (a rule that asks for resolved's name alone is the
// bus's to keep), and a call to resolved that may start it would start a resolved nobody runs: only
// resolved's name counts, and no call starts anything.
TEST_F(ResolvedLinksWatch, OtherNamesOwnersAreNotResolvedsAndNoCallStartsAService) {
    ASSERT_EQ(links->owner(), resolved);
    heard.clear();

    ASSERT_TRUE(links->setDNS(7, {*IPAddress::parse("172.29.239.2")}));
    // The owner changes came in the same write as the answer, and were read with it: the descriptor
    // tells of them until each is taken, though the socket holds nothing more.
    pollfd readable{links->descriptor(), POLLIN, 0};
    int handled = 0;
    for (const int left : {2, 1}) {
        EXPECT_EQ(::poll(&readable, 1, 0), 1) << left << " read and not taken, and not told of";
        ASSERT_TRUE(links->process(1, &handled));
        EXPECT_EQ(handled, 1);
    }
    EXPECT_EQ(::poll(&readable, 1, 0), 0) << "told of messages when none was left";
    EXPECT_EQ(links->owner(), resolved) << "another name's owner was taken for resolved";
    EXPECT_TRUE(heard.empty());
    EXPECT_THAT(bus.callsToResolved(), ::testing::ElementsAre(std::pair<std::string, bool>("SetLinkDNS", false)));
}

// A call that got no answer by its deadline is forgotten: an answer that comes later, here a
// refusal, is dropped and never taken for the answer to the call that follows.
TEST(ResolvedLinks, AnAnswerThatComesAfterItsCallsDeadlineIsNotTakenForTheNextCallsAnswer) {
    testing::TempRoot root;
    ScriptedBus bus(root.path());
    auto links = ResolvedLinks::connectToBus(root.path());
    ASSERT_TRUE(links);
    // The same call twice, so the second's state lies where the first's did.
    for (const bool late : {true, false}) {
        const auto set = links->setDefaultRoute(7, true, ResolvedLinks::within(late ? 100ms : 5s));
        if (late) {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), ResolvedLinks::CallError::noAnswer);
        } else {
            EXPECT_TRUE(set) << "the late refusal, or the first call's timeout, was taken for this call's answer";
        }
    }
}

}  // namespace
}  // namespace velora::netconfig
