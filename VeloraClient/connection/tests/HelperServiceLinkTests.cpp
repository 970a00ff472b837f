// The application's end of the service connection against a scripted service on a local socket.
#include "VeloraClient/connection/HelperServiceLink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/socket/FramedSocket.h"
#include "platform/socket/LocalAddress.h"
#include "platform/socket/SocketIO.h"
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"
#include "testsupport/Eventually.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using Answer = HelperServiceLink::Answer;

// A service that accepts one connection; the test reads its requests and writes its replies.
class ScriptedService {
public:
    // Listens from construction on, so a client can connect before accept() is called.
    explicit ScriptedService(const std::filesystem::path& endpoint) {
        listener_ = socket::makeLocalStreamSocket();
        const auto address = socket::localAddress(endpoint.native());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
    }
    void accept() { stream_.emplace(UniqueFd(::accept(listener_.get(), nullptr, nullptr))); }
    // The five-second deadline ends the wait for a request that never comes, so a broken link
    // cannot hang the test.
    xpc::XpcRequest request() { return *xpc::XpcRequest::decode(stream_->read(socket::uptimeNow() + 5)); }
    // The id must be that of a request read earlier, since the link pairs replies with calls by
    // it.
    void reply(std::int64_t id, bool value, std::string message) {
        stream_->write(xpc::XpcReply{id, value, std::move(message)}.encode(), socket::uptimeNow() + 5);
    }
    // True once the client has ended its side.
    bool sawEndOfInput() {
        // Only the closed failure counts; a frame that still arrives, or another failure, gives
        // false.
        try {
            stream_->read(socket::uptimeNow() + 5);
        } catch (const socket::FramedSocket::Error& error) {
            return error.failure() == socket::FramedSocket::Failure::closed;
        }
        return false;
    }
    // Ends only the accepted connection; the listener stays open.
    void close() { stream_.reset(); }

private:
    UniqueFd listener_;
    std::optional<socket::FramedSocket> stream_;
};

// What the link handed back, collected from its threads (which may outlive the test's own objects).
struct Outcomes : std::enable_shared_from_this<Outcomes> {
    // Guards answers, which completions may append to from the link's threads; the counter is
    // atomic and needs no lock.
    std::mutex lock;
    std::vector<std::pair<int, std::optional<Answer>>> answers;
    std::atomic<int> invalidations{0};

    HelperServiceLink::Completion completion(int call) {
        // The callback shares ownership of this object, and the call number tells which send an
        // answer belongs to while answers keeps the order of arrival.
        return [self = shared_from_this(), call](std::optional<Answer> answer) {
            std::lock_guard guard(self->lock);
            self->answers.emplace_back(call, std::move(answer));
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return answers.size();
    }
};

class HelperServiceLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler gets its own copy of the shared pointer, so it does not depend on the
        // fixture still existing.
        link = HelperServiceLink::connect(endpoint, [outcomes = outcomes] { ++outcomes->invalidations; });
        ASSERT_TRUE(link);
        // The connection made above waits in the listener's queue until this call, which lets one
        // thread play both ends.
        service.accept();
    }

    testing::TempRoot root;
    std::filesystem::path endpoint = root.path() / "service.sock";
    // Must come after endpoint, which it binds to. Members are destroyed in reverse, so the link
    // goes first, then the service, and the folder last.
    ScriptedService service{endpoint};
    std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
    std::unique_ptr<HelperServiceLink> link;
};

TEST_F(HelperServiceLinkTest, EachReplyReachesItsOwnCallInWhateverOrderItComes) {
    link->send("statusWithReply:", std::nullopt, socket::uptimeNow() + 5, outcomes->completion(1));
    link->send("startWithConfiguration:reply:", toBytes("{}"), socket::uptimeNow() + 5, outcomes->completion(2));
    const auto first = service.request();
    const auto second = service.request();
    EXPECT_EQ(first.selector, "statusWithReply:");
    EXPECT_EQ(second.data, toBytes("{}"));
    // Answered in reverse order, so a link that paired replies by arrival instead of by id would
    // swap the two answers.
    service.reply(second.id, true, "2");
    service.reply(first.id, false, "idle");
    ASSERT_TRUE(testing::eventually([&] { return outcomes->count() == 2; }));
    // Read without the lock, which is possible because both completions have run and no other call
    // is outstanding.
    EXPECT_EQ(outcomes->answers[0], (std::pair<int, std::optional<Answer>>(2, Answer{true, "2"})));
    EXPECT_EQ(outcomes->answers[1], (std::pair<int, std::optional<Answer>>(1, Answer{false, "idle"})));
    EXPECT_EQ(outcomes->invalidations, 0);
}

TEST_F(HelperServiceLinkTest, TheServiceEndingTheLinkIsNoticedAtOnceAndEndsWaitingCalls) {
    link->send("statusWithReply:", std::nullopt, socket::uptimeNow() + 5, outcomes->completion(1));
    // Reading the request first makes sure that the call is already waiting for its reply when the
    // connection ends.
    service.request();
    service.close();
    // Waits for both effects together, so the test does not depend on which of them comes first.
    ASSERT_TRUE(testing::eventually([&] { return outcomes->invalidations == 1 && outcomes->count() == 1; }));
    EXPECT_EQ(outcomes->answers[0].second, std::nullopt);

    // Later calls end at once, and the handler never runs again.
    link->send("stopWithReply:", std::nullopt, socket::uptimeNow() + 5, outcomes->completion(2));
    // Checked without waiting: on an ended link the completion must have run by the time send()
    // returns.
    EXPECT_EQ(outcomes->count(), 2u);
    EXPECT_EQ(outcomes->answers[1].second, std::nullopt);
    link->invalidate();
    link.reset();
    // Neither the explicit invalidation nor the destructor may report the end a second time.
    EXPECT_EQ(outcomes->invalidations, 1);
}

TEST_F(HelperServiceLinkTest, AnIdleLinkThatTheServiceClosesIsNoticedWithoutACall) {
    // No call is outstanding, so the link can learn of the end only by watching the connection
    // itself, not through a failed send.
    service.close();
    EXPECT_TRUE(testing::eventually([&] { return outcomes->invalidations == 1; }));
}

TEST_F(HelperServiceLinkTest, InvalidatingEndsTheServicesInputAndRunsTheHandlerOnce) {
    link->send("statusWithReply:", std::nullopt, socket::uptimeNow() + 5, outcomes->completion(1));
    service.request();
    link->invalidate();
    // Invalidation has to reach the service as the end of its input, not merely stop the client's
    // side.
    EXPECT_TRUE(service.sawEndOfInput());
    ASSERT_TRUE(testing::eventually([&] { return outcomes->invalidations == 1 && outcomes->count() == 1; }));
    // The call left waiting is not dropped: its completion runs, with nullopt in place of an
    // answer.
    EXPECT_EQ(outcomes->answers[0].second, std::nullopt);
    link.reset();
    EXPECT_EQ(outcomes->invalidations, 1);
}

TEST(HelperServiceLink, NothingListeningGivesNoLink) {
    testing::TempRoot root;
    // The folder exists but the socket file does not; the failure is reported as a null link, not
    // as an exception.
    EXPECT_EQ(HelperServiceLink::connect(root.path() / "missing.sock", [] {}), nullptr);
}

}  // namespace
}  // namespace velora
