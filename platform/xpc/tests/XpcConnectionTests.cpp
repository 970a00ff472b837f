/*
 * Runs a real listener on a socket in a temporary folder and checks who may connect, which code
 * may call, and when a session ends. The XpcService fixture starts the listener with a delegate
 * that filters by user, sets the code requirement and exports a recording helper. Peers are
 * XpcClient objects or raw sockets in this process, or child programs run as other users. Tests
 * judge the result by the failure or exit code the peer sees, the users offered to the delegate,
 * the calls recorded and the number of invalidations.
 */
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/xpc/XpcClient.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"
#include "testsupport/ChildBody.h"
#include "testsupport/Eventually.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace velora::xpc {
namespace {

using namespace std::chrono_literals;

constexpr uid_t allowedUID = 4242;
constexpr uid_t strangerUID = 65534;

// Builds a requirement from the hash of the running program, so clients in this process and child
// bodies run from the same program meet it. EXPECT_TRUE doesn't stop the function, so a substitute
// of the same 32-byte size lets it return after the failure is recorded.
std::string ownRequirement() {
    auto hash = codesign::codeDirectoryHash("/proc/self/exe", false);
    EXPECT_TRUE(hash) << "the test program is not signed";
    return codesign::Requirement(hash.value_or(Bytes(32))).text();
}

// As another user: asks the endpoint (the only argument) for the status. Exit 0 answered, 3 could
// not connect, 4 invalidated.
const testing::ChildBody askStatus("xpc.ask-status", [](const testing::ChildBody::Arguments& arguments) {
    try {
        // Exit 1 means an answer came back but was not the expected one; 2, below, stands for any
        // other client failure.
        return XpcClient::connect(arguments.at(0))->call("status:", std::nullopt) == XpcClient::Answer{true, "status:"}
                   ? 0
                   : 1;
    } catch (const XpcClient::Error& error) {
        if (error.failure == XpcClient::Failure::connect) return 3;
        return error.failure == XpcClient::Failure::invalidated ? 4 : 2;
    }
});

// As another user: asks the endpoint for the status once, then becomes a shell that writes the
// printf format given (the next message) on the same connection.
const testing::ChildBody askThenExec("xpc.ask-then-exec", [](const testing::ChildBody::Arguments& arguments) {
    const std::string& endpoint = arguments.at(0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, endpoint.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    // The framed stream takes over fd, which closes on exec. A duplicate doesn't inherit that
    // flag, so this second descriptor keeps the same connection usable by the shell.
    int kept = ::dup(fd);
    socket::FramedSocket stream{UniqueFd(fd)};
    stream.write(XpcRequest{1, "status:", std::nullopt}.encode(), socket::uptimeNow() + 5);
    // Waiting for the answer makes sure the first message was handled while this process was still
    // the test program.
    if (!XpcReply::decode(stream.read(socket::uptimeNow() + 5))) return 4;
    ::dup2(kept, 3);  // survives the exec
    ::execl("/bin/sh", "sh", "-c", ("printf '" + arguments.at(1) + "' >&3; sleep 2").c_str(), nullptr);
    // Reached only when the exec failed.
    return 5;
});

// Records the calls it gets and answers each at once; "refuse:" is no method of it.
class RecordingHelper : public ExportedObject {
public:
    bool call(const std::string& selector, std::optional<Bytes> data, Reply reply) override {
        // Returns before recording, so a refused call never shows up in calls().
        if (selector == "refuse:") return false;
        // A call without data and one with empty data are both recorded with size 0.
        record(selector, data ? data->size() : 0);
        reply(true, selector);
        reply(false, "a second answer is never delivered");
        return true;
    }

    // Returns a copy taken under the lock, since calls can arrive on another thread while a test
    // looks at the list.
    std::vector<std::pair<std::string, std::size_t>> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    void record(std::string name, std::size_t size) {
        std::lock_guard guard(lock_);
        calls_.emplace_back(std::move(name), size);
    }
    std::mutex lock_;
    std::vector<std::pair<std::string, std::size_t>> calls_;
};

// Accepts the allowed user (and root, the test process itself) with the given requirement.
class Delegate : public XpcListener::Delegate {
public:
    explicit Delegate(std::string requirement) : requirement_(std::move(requirement)) {}

    bool shouldAccept(XpcConnection& connection) override {
        std::lock_guard guard(lock_);
        // Recorded before the user check, so refused peers are listed too.
        seenUIDs.push_back(connection.effectiveUID());
        // A peer refused here has no invalidation handler yet and therefore never adds to the
        // count.
        if (connection.effectiveUID() != allowedUID && connection.effectiveUID() != 0) return false;
        // The result is only noted: the connection is resumed even when the requirement was not
        // taken, which lets a test check that such a connection passes no call.
        requirementAccepted = connection.setCodeSigningRequirement(requirement_);
        connection.setExportedObject(helper);
        // A connection's reader thread may still run this after the test's objects are gone.
        connection.setInvalidationHandler([ended = ended_] {
            std::lock_guard guard(ended->lock);
            ++ended->count;
            ended->changed.notify_all();
        });
        // Comes last, so the requirement, the object and the handler are in place before the
        // connection starts work.
        connection.resume();
        return true;
    }

    // Generous: a peer that is a fresh sanitized test program can take seconds to start on a busy machine.
    int waitForInvalidations(int count) {
        std::unique_lock guard(ended_->lock);
        // Ends after 30 seconds even if the count was not reached. The real count is returned, so
        // a test sees too few as well as too many.
        ended_->changed.wait_for(guard, 30s, [&] { return ended_->count >= count; });
        return ended_->count;
    }
    int invalidations() {
        std::lock_guard guard(ended_->lock);
        return ended_->count;
    }

    // One helper serves all connections of this delegate, so its calls add up across clients.
    std::shared_ptr<RecordingHelper> helper = std::make_shared<RecordingHelper>();
    std::mutex lock_;
    std::vector<uid_t> seenUIDs;
    bool requirementAccepted = false;

private:
    // Has its own lock, so a handler that fires while shouldAccept still holds lock_ need not wait
    // for it.
    struct Invalidations {
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
    };
    std::shared_ptr<Invalidations> ended_ = std::make_shared<Invalidations>();
    std::string requirement_;
};

// Members are destroyed in reverse order: the listener goes before the delegate it refers to, and
// the folder with the socket goes last.
class XpcService : public ::testing::Test {
protected:
    void serve(std::string requirement) {
        // The delegate must exist first because the listener keeps a reference to it.
        delegate = std::make_unique<Delegate>(std::move(requirement));
        listener = std::make_unique<XpcListener>(endpoint, allowedUID, *delegate);
        listener->resume();
    }
    XpcClient::Failure failureOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const XpcClient::Error& error) {
            return error.failure;
        }
        // Marks the test as failed, so the value returned next can't pass for an expected connect
        // failure.
        ADD_FAILURE() << "no failure";
        return XpcClient::Failure::connect;
    }

    // A connected socket that has sent nothing, for tests that stay silent or write their own
    // bytes. EXPECT is used because gtest's ASSERT macros can't return from a function with a
    // result.
    UniqueFd rawClient() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, endpoint.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return UniqueFd(fd);
    }

    testing::TempRoot root;
    std::filesystem::path endpoint = root.path() / "xpc.sock";
    std::unique_ptr<Delegate> delegate;
    std::unique_ptr<XpcListener> listener;
};

TEST_F(XpcService, EndpointBelongsToTheAllowedUserAloneAndReplacesAnOldSocket) {
    // A socket left by an earlier run is replaced; any other file at the path is left alone.
    {
        Delegate unused("");
        // Owned by root, so the allowed user's id found below must come from the second resume().
        XpcListener old(endpoint, 0, unused);
        old.resume();
    }
    serve(ownRequirement());
    struct stat info {};
    ASSERT_EQ(::lstat(endpoint.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, allowedUID);
    // The mask drops the file type and keeps the permission and special bits, so a set-uid or
    // sticky bit would fail too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto taken = root.path() / "file.sock";
    std::ofstream(taken) << "keep";
    Delegate other("");
    XpcListener refused(taken, allowedUID, other);
    // The constructor accepts the path; the refusal comes when resume() finds a file that is not a
    // socket.
    EXPECT_THROW(refused.resume(), std::system_error);
    EXPECT_TRUE(std::filesystem::is_regular_file(taken));
}

TEST_F(XpcService, CallsReachTheExportedObjectAndRepliesComeBackOnce) {
    serve(ownRequirement());
    auto client = XpcClient::connect(endpoint);
    // 6 MiB becomes exactly 8 MiB of Base64, so the call travels as one large frame.
    Bytes configuration(6 * 1024 * 1024, 0xA5);
    EXPECT_EQ(client->call("start:", configuration), (XpcClient::Answer{true, "start:"}));
    EXPECT_EQ(client->call("状态:", std::nullopt), (XpcClient::Answer{true, "状态:"}));
    EXPECT_EQ(client->call("stop:", std::nullopt), (XpcClient::Answer{true, "stop:"}));
    EXPECT_TRUE(delegate->requirementAccepted);
    using Calls = std::vector<std::pair<std::string, std::size_t>>;
    // Sizes and order are compared together, so a lost, repeated or shortened call would show.
    EXPECT_EQ(delegate->helper->calls(), (Calls{{"start:", configuration.size()}, {"状态:", 0}, {"stop:", 0}}));

    client->close();
    EXPECT_EQ(delegate->waitForInvalidations(1), 1);
    // Leaves time for a wrong second invalidation to arrive before the count is read again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(delegate->invalidations(), 1);
}

TEST_F(XpcService, TheDelegateSeesThePeersUserAndARefusedPeerGetsNoSession) {
    serve(ownRequirement());
    // The endpoint is the allowed user's alone: a stranger cannot even connect.
    EXPECT_EQ(testing::runAsUser(strangerUID, strangerUID, askStatus.program({endpoint})).exitCode, 3);
    // Connecting to a Unix socket on Linux needs write permission on it, which mode 0600 denied
    // the stranger.
    ASSERT_EQ(::chmod(endpoint.c_str(), 0666), 0);  // let the stranger reach the delegate
    EXPECT_EQ(testing::runAsUser(strangerUID, strangerUID, askStatus.program({endpoint})).exitCode, 4);
    EXPECT_EQ(testing::runAsUser(allowedUID, allowedUID, askStatus.program({endpoint})).exitCode, 0);

    EXPECT_EQ(delegate->waitForInvalidations(1), 1);  // the allowed client's session only
    std::lock_guard guard(delegate->lock_);
    // The stranger appears once: its first attempt failed in connect and never reached the
    // delegate.
    EXPECT_EQ(delegate->seenUIDs, (std::vector<uid_t>{strangerUID, allowedUID}));
    EXPECT_EQ(delegate->helper->calls().size(), 1u);
}

TEST_F(XpcService, CodeFailingTheRequirementEndsTheConnectionBeforeAnythingIsRead) {
    // The requirement is well formed but names a hash that the test program doesn't have.
    serve(codesign::Requirement(Bytes(32, 0x11)).text());
    auto silent = rawClient();
    EXPECT_EQ(delegate->waitForInvalidations(1), 1);  // without a single byte sent
    auto client = XpcClient::connect(endpoint);
    // Connecting still works, because the check happens on the service's side afterwards; the
    // client learns of it at its first call.
    EXPECT_EQ(failureOf([&] { client->call("status:", std::nullopt); }), XpcClient::Failure::invalidated);
    EXPECT_EQ(delegate->waitForInvalidations(2), 2);
    EXPECT_TRUE(delegate->helper->calls().empty());
}

TEST_F(XpcService, ConnectionsBeyondTheLimitAreClosedAtOnceAndASlotFreedIsReused) {
    serve(ownRequirement());
    std::vector<std::unique_ptr<XpcClient>> clients;
    for (int i = 0; i < XpcListener::maxConnections; ++i) {
        clients.push_back(XpcClient::connect(endpoint));
        // The answer proves that this connection has its slot before the next one is opened. The
        // vector keeps all eight open.
        EXPECT_EQ(clients.back()->call("status:", std::nullopt).message, "status:");
    }
    auto beyond = XpcClient::connect(endpoint);
    EXPECT_EQ(failureOf([&] { beyond->call("status:", std::nullopt); }), XpcClient::Failure::invalidated);
    // Still 8 and not 9: the extra connection was closed before the delegate was asked.
    EXPECT_EQ(delegate->seenUIDs.size(), std::size_t(XpcListener::maxConnections)) << "offered to the delegate";

    clients.front()->close();
    EXPECT_EQ(delegate->waitForInvalidations(1), 1);
    // The handler can run a little before the connection lets go of its slot, so early attempts
    // may still be turned away and are retried.
    EXPECT_TRUE(testing::eventually([&] {
        try {
            return XpcClient::connect(endpoint)->call("status:", std::nullopt, 1s).value;
        } catch (const XpcClient::Error&) {
            return false;
        }
    }));
}

TEST_F(XpcService, AnUnreadableRequirementIsNotSetAndNoCallPasses) {
    // The delegate still accepts and resumes the connection, so it is the connection itself that
    // has to stop the call.
    serve("anchor apple");
    auto client = XpcClient::connect(endpoint);
    EXPECT_EQ(failureOf([&] { client->call("status:", std::nullopt); }), XpcClient::Failure::invalidated);
    EXPECT_FALSE(delegate->requirementAccepted);
    EXPECT_TRUE(delegate->helper->calls().empty());
}

TEST_F(XpcService, APeerThatExecsAnotherProgramIsRefusedAtItsNextMessage) {
    serve(ownRequirement());
    std::string next = XpcRequest{2, "status:", std::nullopt}.encode();
    std::string printfFormat;
    char octal[8];
    // The frame length, highest byte first. The message is 29 bytes long, so the last escape is
    // \035; a single byte is enough only up to 255.
    for (unsigned char byte : {0u, 0u, 0u, static_cast<unsigned>(next.size())}) {
        // Octal escapes are needed because a program argument can't contain zero bytes.
        std::snprintf(octal, sizeof octal, "\\%03o", byte);
        printfFormat += octal;
    }
    // The JSON can stand in the quoted format unchanged since it has no percent sign, backslash or
    // single quote.
    printfFormat += next;

    // The child runs as the allowed user, so it passes the user check and only its change of
    // program can get it refused.
    testing::ForkedChild child(allowedUID, allowedUID, askThenExec.program({endpoint, printfFormat}));
    EXPECT_EQ(delegate->waitForInvalidations(1), 1);
    EXPECT_EQ(delegate->helper->calls().size(), 1u);  // the first message only
    child.wait();
}

TEST_F(XpcService, AnOversizedFrameOrAForeignMessageEndsTheConnection) {
    serve(ownRequirement());
    auto oversized = rawClient();
    const unsigned char header[4] = {0x03, 0x00, 0x00, 0x01};
    ASSERT_EQ(::write(oversized.get(), header, 4), 4);
    // The header announces one byte more than 48 MiB and no payload follows, so the length alone
    // ends the session.
    EXPECT_EQ(delegate->waitForInvalidations(1), 1);

    // A call the exported object refuses, and bytes that are no message.
    {
        socket::FramedSocket stream(rawClient());
        stream.write(XpcRequest{1, "refuse:", std::nullopt}.encode(), socket::uptimeNow() + 5);
        // Waits while the client's end is still open, so the service must have ended the session
        // and not the peer hanging up.
        EXPECT_EQ(delegate->waitForInvalidations(2), 2);
    }
    {
        socket::FramedSocket stream(rawClient());
        // Valid JSON but without a selector, so decoding gives no request.
        stream.write("{\"id\": 1}", socket::uptimeNow() + 5);
        EXPECT_EQ(delegate->waitForInvalidations(3), 3);
    }
    EXPECT_TRUE(delegate->helper->calls().empty());
}

}  // namespace
}  // namespace velora::xpc
