/*
 * Drives a live server over Unix sockets: what it demands of the socket's folder before listening,
 * which peers it admits, how it limits time, size and connections, and how a connection ends. The
 * fixture hands the server two callbacks that run on server threads; one records each request in
 * seen and passes it to answer, the other counts disconnects by client id. A test that needs
 * another answer sets it before start, because the callback reads it without the lock. Changing
 * owners and running children as other users takes root.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "VeloraShared/HelperConstants/SigningIdentity.h"
#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "VeloraShared/LegacyRPC/LegacyRPCServer.h"
#include "VeloraShared/LegacyRPC/tests/SocketTestSupport.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/testing/SignedCopies.h"
#include "testsupport/ChildBody.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ClientID = LegacyRPCServer::ClientID;

constexpr uid_t allowedUser = 4242;
constexpr uid_t stranger = 4343;

// Runs the body and gives the case of the LegacyRPCError it threw, or nullopt when it finished.
// Other exceptions pass through and fail the test, so they can't be mistaken for an expected
// failure.
template <class Body>
std::optional<LegacyRPCError::Case> failureIfAny(Body&& body) {
    try {
        body();
    } catch (const LegacyRPCError& error) {
        return error.value();
    }
    return std::nullopt;
}

// Any payload, sent as it is.
struct RawPayload {
    std::string text;
    // Lets a test send text that LegacyRequest cannot produce, such as an unknown operation or
    // broken JSON.
    std::string encode() const { return text; }
};

struct Seen {
    LegacyOperation operation;
    // Empty when the request had no configuration, 0 when it had an empty one. Keeping the size
    // alone avoids a second copy of a very large payload.
    std::optional<std::size_t> configurationSize;
    ClientID client;
};

// A real server in a root-owned folder of a temporary system root, recording what reaches it.
class Server : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode is set explicitly because the umask decides what create_directories leaves, and
        // the server refuses a folder that its group or others can write to.
        fs::create_directories(folder());
        ::chmod(folder().c_str(), 0755);
    }

    void TearDown() override {
        if (!server) return;
        // The callbacks capture this fixture, so its members must outlive the server's threads.
        // Stopping only asks them to end; the wait below sees them gone.
        server->stop();
        // Every thread holds the server: once only the test does, they have all ended.
        EXPECT_TRUE(testing::eventually([&] { return server.use_count() == 1; })) << "server threads still running";
    }

    // Where the installation has them: the socket in its own folder, the helper in another.
    fs::path folder() const { return root.resolve(HelperConstants::legacySocket).parent_path(); }
    std::string path() const { return root.resolve(HelperConstants::legacySocket).string(); }
    fs::path helperFolder() const { return root.resolve(HelperConstants::directory); }

    // Starts the server for one admitted user, who also becomes the owner of the socket file, and
    // for clients whose code meets the requirement. Passing 0 and ownRequirement admits the test
    // process itself. A failed folder check comes out of this call as a LegacyRPCError.
    void start(uid_t uid, std::string requirement, LegacyRPCServer::Timing timing = {}) {
        server = std::make_shared<LegacyRPCServer>(
            path(), uid, 0, std::move(requirement),
            [this](const LegacyRequest& request, const ClientID& client, LegacyRPCServer::Reply reply) {
                {
                    // The request is recorded before answer runs, so once a client has its reply
                    // the entry is in seen. The lock is released first, so a slow answer does not
                    // block seenCount or the disconnect callback.
                    const std::scoped_lock guard(lock);
                    seen.push_back({request.operation,
                                    request.configuration ? std::optional(request.configuration->size()) : std::nullopt,
                                    client});
                }
                answer(request, std::move(reply));
            },
            [this](const ClientID& client) {
                const std::scoped_lock guard(lock);
                ++disconnects[client];
            },
            timing);
        server->start();
    }

    // The server runs inside this test process, so the client expects root as its user and this
    // program's own code.
    std::shared_ptr<LegacyRPCChannel> connect() {
        return LegacyRPCChannel::connect(path(), 0, testing::ownRequirement());
    }

    std::size_t seenCount() {
        const std::scoped_lock guard(lock);
        return seen.size();
    }
    std::size_t disconnectCount() {
        const std::scoped_lock guard(lock);
        std::size_t total = 0;
        for (const auto& [client, count] : disconnects) total += count;
        return total;
    }

    testing::TempRoot root;
    std::shared_ptr<LegacyRPCServer> server;
    std::function<void(const LegacyRequest&, LegacyRPCServer::Reply)> answer =
        [](const LegacyRequest&, LegacyRPCServer::Reply reply) { reply(LegacyReply(true, "2")); };
    std::mutex lock;
    std::vector<Seen> seen;
    std::map<ClientID, int> disconnects;
};

// Closing a listening Unix socket does not remove its file, so the inner block leaves a dead
// socket behind, as a server that has ended would. It is then given to the owner under test.
void bindStaleSocket(const std::string& path, uid_t owner) {
    { auto listener = testing::listenAt(path); }
    ::lchown(path.c_str(), owner, 0);
}

TEST_F(Server, StartChecksTheFolderAndAnyOldFileFirst) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const std::string& path)> arrange;
        std::optional<LegacyRPCError::Case> failure;
    };
    // The folder must be a real directory, owned by root and closed to writing by group and
    // others; the sticky bit of 01777 is no excuse, nor is a link to a folder that would pass by
    // itself. An old file is replaced only if it is a socket of root or of the allowed user.
    const Case cases[] = {
        {"clean folder", [](const fs::path&, const std::string&) {}, std::nullopt},
        {"group-writable folder", [](const fs::path& f, const std::string&) { ::chmod(f.c_str(), 0775); },
         LegacyRPCError::identity},
        {"other-writable folder", [](const fs::path& f, const std::string&) { ::chmod(f.c_str(), 01777); },
         LegacyRPCError::identity},
        {"folder of another user", [](const fs::path& f, const std::string&) { ::lchown(f.c_str(), allowedUser, 0); },
         LegacyRPCError::identity},
        {"no folder", [](const fs::path& f, const std::string&) { fs::remove_all(f); }, LegacyRPCError::identity},
        {"folder is a link",
         [](const fs::path& f, const std::string&) {
             fs::rename(f, f.string() + "-real");
             fs::create_directory_symlink(f.string() + "-real", f);
         },
         LegacyRPCError::identity},
        {"old regular file",
         [](const fs::path&, const std::string& p) {
             testing::SignedCopies::writeFile(p, toBytes("x"), fs::perms::owner_read);
         },
         LegacyRPCError::identity},
        {"old socket of a third user", [](const fs::path&, const std::string& p) { bindStaleSocket(p, stranger); },
         LegacyRPCError::identity},
        {"old socket of root", [](const fs::path&, const std::string& p) { bindStaleSocket(p, 0); }, std::nullopt},
        {"old socket of the allowed user",
         [](const fs::path&, const std::string& p) { bindStaleSocket(p, allowedUser); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh root-owned folder. The link case leaves its "-real" folder
        // behind, and remove_all on the link takes away the link but not its target, so both are
        // removed.
        fs::remove_all(folder().string() + "-real");
        fs::remove_all(folder());
        fs::create_directory(folder());
        ::chmod(folder().c_str(), 0755);
        c.arrange(folder(), path());

        auto candidate = std::make_shared<LegacyRPCServer>(
            path(), allowedUser, 0, testing::ownRequirement(),
            [](const LegacyRequest&, const ClientID&, LegacyRPCServer::Reply) {}, [](const ClientID&) {});
        EXPECT_EQ(failureIfAny([&] { candidate->start(); }), c.failure) << c.name;
        if (!c.failure) {
            struct stat status {};
            ASSERT_EQ(::lstat(path().c_str(), &status), 0) << c.name;
            EXPECT_TRUE(S_ISSOCK(status.st_mode)) << c.name;
            EXPECT_EQ(status.st_uid, allowedUser) << c.name;
            EXPECT_EQ(status.st_gid, ::getegid()) << c.name;
            // With this owner and mode the kernel lets only the allowed user and root connect. The
            // mask also covers the set-id and sticky bits, which must be clear.
            EXPECT_EQ(status.st_mode & 07777, 0600u) << c.name;
            EXPECT_TRUE(testing::connectTo(path())) << c.name << ": listening";
        }
        // Also runs after a refused start, so stop has to cope with a server that never listened.
        candidate->stop();
        EXPECT_TRUE(testing::eventually([&] { return candidate.use_count() == 1; })) << c.name;
    }
}

TEST_F(Server, AConnectionServesRequestsInTurnWithTheFirstReplyOfEach) {
    int call = 0;
    // Every request is answered twice. If the second reply were sent or kept, the next request
    // would receive "second" and the connection would be out of step from then on. One connection
    // handles its requests one after another, so the plain counter is enough.
    answer = [&call](const LegacyRequest&, LegacyRPCServer::Reply reply) {
        ++call;
        reply(LegacyReply(true, "first " + std::to_string(call)));
        reply(LegacyReply(false, "second"));
    };
    start(0, testing::ownRequirement());
    auto channel = connect();
    EXPECT_EQ(channel->request(LegacyRequest(LegacyOperation::status)), LegacyReply(true, "first 1"));
    EXPECT_EQ(channel->request(LegacyRequest(LegacyOperation::start, toBytes("{}"))), LegacyReply(true, "first 2"));
    EXPECT_EQ(channel->request(LegacyRequest(LegacyOperation::stop)), LegacyReply(true, "first 3"));
    ASSERT_EQ(seenCount(), 3u);
    EXPECT_EQ(seen[0].client, seen[2].client) << "one client id per connection";
    EXPECT_EQ(seen[1].configurationSize, 2u);
}

TEST_F(Server, AnIdleConnectionOutlastsTheFrameTime) {
    LegacyRPCServer::Timing timing;
    // The frame time must not run while the server waits for a frame to begin. Otherwise the pause
    // below would end the connection and the second request would fail.
    timing.channel.frameRest = 0.1;
    start(0, testing::ownRequirement(), timing);
    auto channel = connect();
    EXPECT_EQ(channel->request(LegacyRequest(LegacyOperation::status)), LegacyReply(true, "2"));
    std::this_thread::sleep_for(600ms);  // six frame times of silence between two requests
    EXPECT_EQ(channel->request(LegacyRequest(LegacyOperation::status)), LegacyReply(true, "2"));
    EXPECT_EQ(disconnectCount(), 0u);
}

TEST_F(Server, RequestsOfTheWrongShapeCloseTheConnectionWithoutCallingTheHandler) {
    // 44 MB through a sanitizer on a loaded machine may outlast the usual frame time: the shape is
    // what is checked here, not the pace.
    LegacyRPCServer::Timing timing;
    timing.channel.frameRest = 120;
    start(0, testing::ownRequirement(), timing);
    const std::size_t limit = LegacyRequest::maxConfigurationBytes;
    struct Case {
        const char* name;
        std::string payload;
        bool handled;
    };
    // The first refusals decode well and fail on their shape; the unknown operation, the plain
    // text and the deep nesting already fail in decoding. The client sees the same in both cases,
    // a closed connection. The request at the limit shows that the largest allowed configuration
    // really gets through to the handler.
    const Case cases[] = {
        {"start at the size limit", LegacyRequest(LegacyOperation::start, Bytes(limit, 0xFF)).encode(), true},
        {"start one byte over", LegacyRequest(LegacyOperation::start, Bytes(limit + 1, 0xFF)).encode(), false},
        {"start without configuration", R"({"operation":"start"})", false},
        {"stop with a configuration", R"({"operation":"stop","configuration":""})", false},
        {"unknown operation", R"({"operation":"restart"})", false},
        {"not JSON", "stop", false},
        {"nested too deeply", R"({"operation":"stop","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
         false},
    };
    for (const auto& c : cases) {
        // A refused request costs its connection, so each case needs a new one.
        auto channel = connect();
        const std::size_t before = seenCount();
        // The server may hang up while the 44 MB are still being sent: that ends the send instead.
        const auto failure = failureIfAny([&] {
            // Sending and receiving each get a fresh 60 seconds, as deadlines are points on the
            // uptime clock and not durations.
            channel->send(RawPayload{c.payload}, socket::uptimeNow() + 60);
            channel->receive<LegacyReply>(socket::uptimeNow() + 60);
        });
        if (c.handled) {
            EXPECT_EQ(failure, std::nullopt) << c.name;
            ASSERT_EQ(seenCount(), before + 1) << c.name;
            EXPECT_EQ(seen.back().configurationSize, limit) << c.name;
        } else {
            EXPECT_EQ(failure, LegacyRPCError::closed) << c.name;
            EXPECT_EQ(seenCount(), before) << c.name;
        }
    }
}

TEST_F(Server, LateAnswerCostsTheConnectionAndIsIgnored) {
    std::vector<std::thread> late;
    // The copied reply outlives the handler call and is used after 400 ms, when the server, which
    // waits 200 ms, has already closed the connection.
    answer = [&late](const LegacyRequest&, LegacyRPCServer::Reply reply) {
        late.emplace_back([reply] {
            std::this_thread::sleep_for(400ms);
            reply(LegacyReply(true, "late"));
        });
    };
    LegacyRPCServer::Timing timing;
    timing.replyWait = 200ms;
    start(0, testing::ownRequirement(), timing);
    auto channel = connect();
    const double begin = socket::uptimeNow();
    EXPECT_EQ(failureIfAny([&] { channel->request(LegacyRequest(LegacyOperation::status)); }), LegacyRPCError::closed);
    const double took = socket::uptimeNow() - begin;
    // The lower bound shows that the server did not give up early; the two extra seconds above it
    // allow for a loaded machine.
    EXPECT_GE(took, 0.2);
    EXPECT_LT(took, 0.2 + 2.0);
    EXPECT_TRUE(testing::eventually([&] { return disconnectCount() == 1; }));
    // After the join the late reply has been made, so the count below shows that it caused no
    // second disconnect. The threads must be joined in any case: destroying a joinable std::thread
    // ends the program.
    for (auto& thread : late) thread.join();
    EXPECT_EQ(disconnectCount(), 1u);
}

// Uses the default times, so it really takes about 14 seconds. If the server waited longer than
// the client, the client would meet its own deadline first and report a timeout instead of a
// closed connection.
TEST_F(Server, HandlerHasFourteenSecondsWithinTheClientsFifteen) {
    answer = [](const LegacyRequest&, LegacyRPCServer::Reply) {};  // never answers
    start(0, testing::ownRequirement());
    auto channel = connect();
    const double begin = socket::uptimeNow();
    EXPECT_EQ(failureIfAny([&] { channel->request(LegacyRequest(LegacyOperation::status)); }), LegacyRPCError::closed)
        << "the server gives up before the client's own deadline";
    const double took = socket::uptimeNow() - begin;
    EXPECT_GE(took, 14.0);
    EXPECT_LT(took, 15.0);
}

TEST_F(Server, EightConnectionsAtATimeAndTheNinthIsClosedAtOnce) {
    start(0, testing::ownRequirement());
    std::vector<std::shared_ptr<LegacyRPCChannel>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connect());
        // The answered request proves that this connection was accepted and holds a slot before
        // the next one is opened.
        ASSERT_EQ(clients.back()->request(LegacyRequest(LegacyOperation::status)), LegacyReply(true, "2"));
    }
    // A bare socket, because the kernel completes the connect before the server has looked at it.
    // The refusal shows only as the close that follows.
    const auto ninth = testing::connectTo(path());
    ASSERT_TRUE(ninth);
    EXPECT_TRUE(testing::closedByPeerWithin(ninth.get(), 2s));

    clients.front()->disconnect();
    clients.erase(clients.begin());
    ASSERT_TRUE(testing::eventually([&] { return disconnectCount() == 1; }));
    // The slot comes back as the departed connection's thread ends.
    EXPECT_TRUE(testing::eventually([&] {
        // While the slot is still taken the new connection is closed and the attempt throws, which
        // counts as not yet; the next attempt connects anew.
        try {
            return connect()->request(LegacyRequest(LegacyOperation::status)) == LegacyReply(true, "2");
        } catch (const LegacyRPCError&) {
            return false;
        }
    }));
}

TEST_F(Server, EveryAuthenticatedConnectionEndsWithOneDisconnect) {
    start(0, testing::ownRequirement());
    std::vector<std::shared_ptr<LegacyRPCChannel>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect());
        clients.back()->request(LegacyRequest(LegacyOperation::status));
    }
    clients[0]->disconnect();                                // the client leaves
    clients[1]->send(RawPayload{"not json"}, std::nullopt);  // a bad frame
    // Both endings must be counted before stop, so that the third disconnect can come only from
    // stop.
    EXPECT_TRUE(testing::eventually([&] { return disconnectCount() == 2; }));
    server->stop();  // the server drops the rest
    EXPECT_TRUE(testing::eventually([&] { return disconnectCount() == 3; }));
    // Leaves time for a surplus disconnect to arrive before the counts are read.
    std::this_thread::sleep_for(100ms);

    const std::scoped_lock guard(lock);
    std::set<ClientID> served;
    for (const auto& s : seen) served.insert(s.client);
    EXPECT_EQ(served.size(), 3u);
    for (const auto& client : served) EXPECT_EQ(disconnects[client], 1) << client.text();
    EXPECT_EQ(disconnects.size(), 3u);
}

TEST_F(Server, StopDropsConnectionsAndEndsListening) {
    start(0, testing::ownRequirement());
    auto channel = connect();
    channel->request(LegacyRequest(LegacyOperation::status));
    server->stop();
    EXPECT_EQ(failureIfAny([&] { channel->request(LegacyRequest(LegacyOperation::status)); }), LegacyRPCError::closed);
    // The listener may close slightly after stop returns, so the test waits until connecting
    // fails.
    EXPECT_TRUE(testing::eventually([&] { return !testing::connectTo(path()); }));
    // The file that stays is the old socket which the next start has to accept and replace.
    // symlink_status looks at the file itself and follows no link.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path()))) << "the socket file stays";
}

// As another user: connects to the socket (first argument) checking that the server runs as the
// user (second) with code of the requirement (third), and asks for the status. Exit 0 answered
// true, 5 the server's identity failed the check.
const testing::ChildBody checkedStatus("legacy-rpc.checked-status", [](const testing::ChildBody::Arguments& arguments) {
    try {
        auto channel = LegacyRPCChannel::connect(arguments.at(0), static_cast<uid_t>(std::stoul(arguments.at(1))),
                                                 arguments.at(2));
        return channel->request(LegacyRequest(LegacyOperation::status)).value ? 0 : 1;
    } catch (const LegacyRPCError& error) {
        // Exit 1 is a reply of false and 6 another channel failure, so neither can pass for a
        // failed identity check.
        return error == LegacyRPCError::identity ? 5 : 6;
    }
});

// Copies of a signed client program play clients with the right and the wrong code.
class ServerWithClientPrograms : public Server {
protected:
    // The base class's root is built before this member and destroyed after it, so the copies have
    // their folder for as long as they exist.
    testing::SignedCopies programs{VELORA_STATUS_CLIENT, root.path()};
};

TEST_F(ServerWithClientPrograms, ClientsOfAnotherUserOrCodeAreClosedBeforeAnyRequest) {
    start(allowedUser, SigningIdentity::requirement(programs.signedCopy()));
    ::chmod(path().c_str(), 0666);  // let a stranger reach the identity check
    struct Case {
        const char* name;
        fs::path program;
        uid_t uid;
        int exitCode;  // 0 answered, 3 closed by the server
    };
    // Each refused case differs from the first in one point, the code or the user, so each check
    // has to refuse by itself.
    const Case cases[] = {
        {"allowed user, signed program", programs.signedCopy(), allowedUser, 0},
        {"allowed user, changed program", programs.tamperedCopy(), allowedUser, 3},
        {"allowed user, unsigned program", programs.unsignedCopy(), allowedUser, 3},
        {"another user, signed program", programs.signedCopy(), stranger, 3},
    };
    for (const auto& c : cases) {
        const auto exit = testing::runAsUser(c.uid, c.uid, testing::ChildProgram{{c.program.string(), path()}});
        EXPECT_EQ(exit.exitCode, c.exitCode) << c.name;
    }
    EXPECT_TRUE(testing::eventually([&] { return disconnectCount() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seenCount(), 1u) << "only the allowed program's request reached the handler";
    EXPECT_EQ(disconnectCount(), 1u) << "no disconnect for a connection that failed the check";
}

TEST_F(ServerWithClientPrograms, UnprivilegedClientChecksTheRootServerThroughItsInstalledProgram) {
    start(allowedUser, testing::ownRequirement());
    fs::create_directories(helperFolder());
    ::chmod(helperFolder().c_str(), 0755);
    // The process that answers is this test program, yet the client is satisfied by the file
    // installed here: it judges root's server by the program in the helper folder. The requirement
    // is taken from the first copy and stays the same while the file changes below.
    const fs::path installed = helperFolder() / "VeloraHelper";
    fs::copy_file(programs.signedCopy(), installed);
    const std::string helperRequirement = SigningIdentity::requirement(installed);

    // The child runs this test program's code as the allowed user, so the server admits it and the
    // exit code depends on the client's own check.
    const auto clientResult = [&](uid_t expectedServerUser, const std::string& requirement) {
        return testing::runAsUser(allowedUser, allowedUser,
                                  checkedStatus.program({path(), std::to_string(expectedServerUser), requirement}))
            .exitCode;
    };
    EXPECT_EQ(clientResult(0, helperRequirement), 0) << "root server, installed helper is the required build";
    EXPECT_EQ(clientResult(allowedUser, helperRequirement), 5) << "the server is expected to run as another user";
    EXPECT_EQ(clientResult(0, codesign::Requirement(Bytes(32, 0x5A)).text()), 5) << "another build required";

    // From here one thing is spoiled at a time and put right before the next, so each exit code 5
    // has a single cause. The server keeps running throughout.
    fs::copy_file(programs.tamperedCopy(), installed, fs::copy_options::overwrite_existing);
    EXPECT_EQ(clientResult(0, helperRequirement), 5) << "installed helper changed";
    fs::copy_file(programs.signedCopy(), installed, fs::copy_options::overwrite_existing);
    ::chmod(helperFolder().c_str(), 0777);
    EXPECT_EQ(clientResult(0, helperRequirement), 5) << "helper folder writable by others";
    ::chmod(helperFolder().c_str(), 0755);
    ::chmod(folder().c_str(), 0775);
    EXPECT_EQ(clientResult(0, helperRequirement), 5) << "socket folder writable by its group";
    ::chmod(folder().c_str(), 0755);
    ::lchown(folder().c_str(), allowedUser, 0);
    EXPECT_EQ(clientResult(0, helperRequirement), 5) << "socket folder of another user";
    ::lchown(folder().c_str(), 0, 0);
    // A link to a folder that is root's alone may itself be changed by whoever owns its folder.
    const fs::path real = folder().string() + "-real";
    // The listening socket moves with its folder and can still be reached through the link, so the
    // refusal is due to the link and not to a missing socket.
    fs::rename(folder(), real);
    fs::create_directory_symlink(real, folder());
    EXPECT_EQ(clientResult(0, helperRequirement), 5) << "socket folder a link";
    fs::remove(folder());
    fs::rename(real, folder());
    // A last success shows that the server was still answering and that the refusals came from the
    // arranged changes.
    EXPECT_EQ(clientResult(0, helperRequirement), 0) << "all in order again";
}

}  // namespace
}  // namespace velora
