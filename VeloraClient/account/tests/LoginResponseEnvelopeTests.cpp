#include "VeloraClient/account/LoginResponseEnvelope.h"

#include <gtest/gtest.h>

#include "VeloraClient/account/AccountSignOut.h"
#include "VeloraClient/account/LoginRejection.h"
#include "platform/json/JsonError.h"
#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

LoginResponseEnvelope envelope(std::int64_t status, std::optional<std::string> code,
                               std::optional<std::string> reason = std::nullopt) {
    return {status, std::move(code), std::move(reason)};
}

TEST(LoginResponseEnvelope, DecodesStatusAsIntegerThenAsText) {
    struct Case {
        std::string json;
        LoginResponseEnvelope expected;
    };
    const Case cases[] = {
        {R"({"status":1})", envelope(1, std::nullopt)},
        {R"({"status":"1"})", envelope(1, std::nullopt)},
        {R"({"status":1.0,"name":"x"})", envelope(1, std::nullopt)},
        {R"({"status":"-2"})", envelope(-2, std::nullopt)},
        {R"({"status":"+0","code":"c","reason":"r"})", envelope(0, "c", "r")},
        {R"({"status":0,"code":17,"reason":null})", envelope(0, std::nullopt)},
        {R"({"status":0,"code":{},"reason":["r"]})", envelope(0, std::nullopt)},
        // Every way of writing a whole number, read from its text.
        {R"({"status":1e0})", envelope(1, std::nullopt)},
        {R"({"status":-0})", envelope(0, std::nullopt)},
        {R"({"status":-0.0})", envelope(0, std::nullopt)},
        {R"({"status":0.01E2})", envelope(1, std::nullopt)},
        {R"({"status":9223372036854775807})", envelope(9223372036854775807, std::nullopt)},
        {R"({"status":-9223372036854775808})", envelope(INT64_MIN, std::nullopt)},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginResponseEnvelope::decode(c.json), c.expected) << c.json;
}

TEST(LoginResponseEnvelope, StatusFailuresAreTheReadersErrors) {
    const auto errorOf = [](const std::string& json) -> std::string {
        try {
            LoginResponseEnvelope::decode(json);
            return "decoded";
        } catch (const JsonError& error) {
            switch (error.kind()) {
                case JsonError::Kind::keyNotFound:
                    return "key not found";
                case JsonError::Kind::valueNotFound:
                    return "value not found";
                case JsonError::Kind::typeMismatch:
                    return "type mismatch";
                case JsonError::Kind::dataCorrupted:
                    return std::string(error.what()).find("Invalid login status") != std::string::npos ? "corrupted"
                                                                                                       : "malformed";
            }
        }
        return "other";
    };
    EXPECT_EQ(errorOf(R"({"code":"x"})"), "key not found");
    EXPECT_EQ(errorOf(R"({"status":null})"), "value not found");
    EXPECT_EQ(errorOf(R"({"status":true})"), "type mismatch");
    EXPECT_EQ(errorOf(R"({"status":1.5})"), "type mismatch");
    // Whole as a double, but not as written.
    EXPECT_EQ(errorOf(R"({"status":1.00000000000000000001})"), "type mismatch");
    EXPECT_EQ(errorOf(R"({"status":9223372036854775808})"), "type mismatch");
    EXPECT_EQ(errorOf(R"({"status":9223372036854775807.5})"), "type mismatch");
    EXPECT_EQ(errorOf(R"({"status":{}})"), "type mismatch");
    EXPECT_EQ(errorOf(R"({"status":"ok"})"), "corrupted");
    EXPECT_EQ(errorOf(R"({"status":" 1"})"), "corrupted");
    EXPECT_EQ(errorOf(R"({"status":"9223372036854775808"})"), "corrupted");
    EXPECT_EQ(errorOf("[1]"), "type mismatch");
    EXPECT_EQ(errorOf("<html>"), "malformed");
}

TEST(LoginRejection, CodeDecidesAloneElseTheReasonsWording) {
    struct Case {
        std::optional<std::string> reason;
        std::optional<std::string> code;
        bool rejected;
    };
    const Case cases[] = {
        {std::nullopt, " INVALID_CREDENTIALS \n", true},
        {"邮箱或密码错误", "account_locked", false},  // a non-blank code decides, whatever the reason says
        {"邮箱或密码错误", " \t", true},              // a blank code does not
        {"Invalid Password.", std::nullopt, true},
        {"In\u00A0correct\npass\u3000word", std::nullopt, true},
        {"INVALID CREDENTIALS", std::nullopt, true},
        {"您的邮箱或者密码错误！", std::nullopt, true},
        {"账号 或 密码错误", std::nullopt, true},
        {"密码错误", std::nullopt, false},
        {"invalid", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto reason = c.reason ? std::optional<std::string_view>(*c.reason) : std::nullopt;
        const auto code = c.code ? std::optional<std::string_view>(*c.code) : std::nullopt;
        EXPECT_EQ(LoginRejection::isInvalidCredentials(reason, code), c.rejected)
            << c.reason.value_or("-") << " / " << c.code.value_or("-");
    }
    EXPECT_TRUE(envelope(0, std::nullopt, "Invalid Password.").credentialsRejected());
    EXPECT_FALSE(envelope(1, "invalid_credentials", "Invalid Password.").credentialsRejected());
    EXPECT_FALSE(envelope(2, "invalid_credentials").credentialsRejected());
}

TEST(LoginResponseEnvelope, SignOutPairs) {
    for (const char* code :
         {"account_unavailable", "plan_device_quota_exceeded", "device_limit_exceeded",
          "employee_device_limit_exceeded", "employee_credential_unavailable", "employee_device_mismatch"}) {
        EXPECT_TRUE(envelope(0, code).requiresSavedSessionSignOut(403)) << code;
        EXPECT_FALSE(envelope(0, code).requiresSavedSessionSignOut(401)) << code;
        EXPECT_FALSE(envelope(0, code).requiresSavedSessionSignOut(std::nullopt)) << code;
        EXPECT_FALSE(envelope(1, code).requiresSavedSessionSignOut(403)) << code;
    }
    EXPECT_TRUE(envelope(0, "invalid_credentials").requiresSavedSessionSignOut(401));
    EXPECT_FALSE(envelope(0, "invalid_credentials").requiresSavedSessionSignOut(403));
    EXPECT_FALSE(envelope(0, "invalid_credentials").requiresSavedSessionSignOut(std::nullopt));
    EXPECT_FALSE(envelope(0, "ACCOUNT_UNAVAILABLE").requiresSavedSessionSignOut(403));
    EXPECT_FALSE(envelope(0, " account_unavailable").requiresSavedSessionSignOut(403));
    EXPECT_FALSE(envelope(0, std::nullopt).requiresSavedSessionSignOut(403));
}

struct SignOutRun {
    ManualExecutor executor;
    std::vector<std::string> steps;
    std::optional<std::exception_ptr> result;

    void run(bool removeFails) {
        spawn(executor, [this, removeFails]() -> Task<void> {
            result = co_await AccountSignOut::execute(
                [this]() -> Task<void> {
                    steps.push_back("stop begins");
                    co_await sleepFor(2s);  // the session stops on a later turn
                    steps.push_back("stop ends");
                },
                [this, removeFails]() -> Task<void> {
                    steps.push_back("remove begins");
                    co_await sleepFor(1s);  // the keychain answers on a later turn
                    if (removeFails) throw std::runtime_error("keychain locked");
                    steps.push_back("remove ends");
                },
                [this] { steps.push_back("clear"); });
        });
    }
};

TEST(AccountSignOut, StopsThenRemovesThenClearsAndKeepsTheRemovalError) {
    EXPECT_EQ(AccountSignOut::revokedKey, "savedLoginRevoked");
    for (const bool removeFails : {false, true}) {
        SignOutRun run;
        run.run(removeFails);
        run.executor.runUntilIdle();
        EXPECT_EQ(run.steps, std::vector<std::string>{"stop begins"});
        run.executor.advance(1s);
        EXPECT_FALSE(run.result);
        run.executor.advance(1s);
        EXPECT_EQ(run.steps, (std::vector<std::string>{"stop begins", "stop ends", "remove begins"}));
        EXPECT_FALSE(run.result);
        run.executor.advance(1s);
        std::vector<std::string> expected{"stop begins", "stop ends", "remove begins", "remove ends", "clear"};
        if (removeFails) std::erase(expected, "remove ends");
        EXPECT_EQ(run.steps, expected);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(static_cast<bool>(*run.result), removeFails);
        if (removeFails) {
            EXPECT_THROW(std::rethrow_exception(*run.result), std::runtime_error);
        }
    }
}

}  // namespace
}  // namespace velora
