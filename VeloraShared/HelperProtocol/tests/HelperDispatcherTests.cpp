/*
 * Runs the dispatcher against a recording helper to show which method each call reaches. Selector
 * calls are checked for their return value, the recorded call and the answer passed back,
 * including calls that must be refused. Socket operations go through the static dispatch and are
 * checked by the recorded sequence alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VeloraShared/HelperProtocol/HelperDispatcher.h"
#include "VeloraShared/HelperProtocol/VPNHelperProtocol.h"

namespace velora {
namespace {

// Records each call as "<method>" or "start:<size>" and answers with the method's name.
class RecordingHelper : public HelperInterface {
public:
    void start(Bytes configuration, Reply reply) override {
        answer("start:" + std::to_string(configuration.size()), reply);
    }
    void stop(Reply reply) override { answer("stop", reply); }
    void status(Reply reply) override { answer("status", reply); }

    std::vector<std::string> calls;

private:
    void answer(std::string call, const Reply& reply) {
        // Recorded by copy first, because the next line moves the string into the reply.
        calls.push_back(call);
        reply(true, std::move(call));
    }
};

TEST(VPNHelperProtocol, ThreeOperationsInTheirOrder) {
    EXPECT_EQ(VPNHelperProtocol::selectors[0], "startWithConfiguration:reply:");
    EXPECT_EQ(VPNHelperProtocol::selectors[1], "stopWithReply:");
    EXPECT_EQ(VPNHelperProtocol::selectors[2], "statusWithReply:");
}

TEST(HelperDispatcher, EachSelectorReachesItsMethodAndAnythingElseIsRefused) {
    struct Case {
        std::string selector;
        std::optional<Bytes> data;
        const char* call;  // nullptr: refused, nothing called
    };
    // Empty data and no data are different: start takes Bytes{} but refuses nullopt, while status
    // refuses even Bytes{}. Selectors must match exactly, so a missing colon or a capital S is
    // enough for a refusal.
    const Case cases[] = {
        {"startWithConfiguration:reply:", Bytes{1, 2, 3}, "start:3"},
        {"startWithConfiguration:reply:", Bytes{}, "start:0"},
        {"stopWithReply:", std::nullopt, "stop"},
        {"statusWithReply:", std::nullopt, "status"},
        {"startWithConfiguration:reply:", std::nullopt, nullptr},
        {"stopWithReply:", Bytes{1}, nullptr},
        {"statusWithReply:", Bytes{}, nullptr},
        {"statusWithReply", std::nullopt, nullptr},
        {"StopWithReply:", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // A new helper for each case keeps earlier calls out of the comparison.
        auto helper = std::make_shared<RecordingHelper>();
        HelperDispatcher dispatcher(helper);
        std::string answered;
        // The lambda captures a local by reference, which works because the recording helper
        // replies before call returns.
        const bool taken = dispatcher.call(c.selector, c.data, [&](bool, std::string text) { answered = text; });
        EXPECT_EQ(taken, c.call != nullptr) << c.selector;
        EXPECT_EQ(helper->calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.selector;
        // For a refused call the text stays empty, as the recording helper, which would have
        // answered with a name, was not reached.
        EXPECT_EQ(answered, c.call ? c.call : "") << c.selector;
    }
}

TEST(HelperDispatcher, SocketOperationsReachTheSameMethods) {
    RecordingHelper helper;
    const auto ignore = [](bool, std::string) {};
    HelperDispatcher::dispatch(helper, LegacyOperation::start, Bytes(5), ignore);
    // Unlike the selector path, a start without configuration is not refused here and arrives as
    // zero bytes.
    HelperDispatcher::dispatch(helper, LegacyOperation::start, std::nullopt, ignore);
    HelperDispatcher::dispatch(helper, LegacyOperation::stop, std::nullopt, ignore);
    HelperDispatcher::dispatch(helper, LegacyOperation::status, std::nullopt, ignore);
    EXPECT_EQ(helper.calls, (std::vector<std::string>{"start:5", "start:0", "stop", "status"}));
}

}  // namespace
}  // namespace velora
