/*
 * Checks the text form of the legacy requests and replies without opening a socket. Messages are
 * built in memory, encoded, decoded and compared, and raw JSON texts play what a peer might send.
 * Decoding and judging are two steps: decode throws on malformed JSON, wrong types and unknown
 * operations, while hasValidShape decides afterwards whether operation and configuration belong
 * together. A receiver needs both, in that order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "VeloraShared/LegacyRPC/LegacyReply.h"
#include "VeloraShared/LegacyRPC/LegacyRequest.h"
#include "platform/socket/FramedSocket.h"

namespace velora {
namespace {

constexpr std::size_t limit = LegacyRequest::maxConfigurationBytes;

TEST(LegacyOperation, RawValuesAndNothingElse) {
    for (const auto operation : {LegacyOperation::start, LegacyOperation::stop, LegacyOperation::status}) {
        EXPECT_EQ(legacyOperation(rawValue(operation)), operation);
    }
    EXPECT_EQ(rawValue(LegacyOperation::status), "status");
    // Matching is exact over the whole string: no case folding, no trimming of "status " and no
    // match for the prefix "stat".
    for (const char* other : {"", "Start", "STOP", "restart", "status ", "stat"}) {
        EXPECT_EQ(legacyOperation(other), std::nullopt) << other;
    }
}

TEST(LegacyRequest, OnlyStartCarriesAConfigurationOfBoundedSize) {
    struct Case {
        const char* name;
        LegacyRequest request;
        bool valid;
    };
    // A missing configuration and an empty one are different values: start needs one, even of zero
    // bytes, while stop and status must have none, so an empty one already spoils them. The size
    // limit itself is allowed, one byte more is not.
    const Case cases[] = {
        {"start with configuration", LegacyRequest(LegacyOperation::start, toBytes("{}")), true},
        {"start with empty configuration", LegacyRequest(LegacyOperation::start, Bytes{}), true},
        {"start at the limit", LegacyRequest(LegacyOperation::start, Bytes(limit)), true},
        {"start one byte over", LegacyRequest(LegacyOperation::start, Bytes(limit + 1)), false},
        {"start without configuration", LegacyRequest(LegacyOperation::start), false},
        {"stop", LegacyRequest(LegacyOperation::stop), true},
        {"status", LegacyRequest(LegacyOperation::status), true},
        {"stop with empty configuration", LegacyRequest(LegacyOperation::stop, Bytes{}), false},
        {"status with configuration", LegacyRequest(LegacyOperation::status, toBytes("x")), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.request.hasValidShape(), c.valid) << c.name;
}

TEST(LegacyRequest, DecodesAnyKeyOrderEscapingAndIgnoresUnknownKeys) {
    struct Case {
        const char* json;
        LegacyRequest expected;
    };
    const Case cases[] = {
        {R"({"operation":"stop"})", LegacyRequest(LegacyOperation::stop)},
        {R"({"operation":"status","configuration":null})", LegacyRequest(LegacyOperation::status)},
        {R"({"operation":"stop","configuration":""})", LegacyRequest(LegacyOperation::stop, Bytes{})},
        {R"({"configuration":"Zm9v","operation":"start"})", LegacyRequest(LegacyOperation::start, toBytes("foo"))},
        {R"( { "operation" : "\u0073tart" , "configuration" : "Zm9v\/w==" } )",
         LegacyRequest(LegacyOperation::start, Bytes{'f', 'o', 'o', 0xFF})},
        {R"({"operation":"stop","id":7,"extra":{"a":[1,2,{"b":null}]}})", LegacyRequest(LegacyOperation::stop)},
    };
    for (const auto& c : cases) EXPECT_EQ(LegacyRequest::decode(c.json), c.expected) << c.json;

    // Decoding takes every shape; the server refuses the wrong ones afterwards.
    EXPECT_FALSE(LegacyRequest::decode(R"({"operation":"stop","configuration":""})").hasValidShape());
    EXPECT_FALSE(LegacyRequest::decode(R"({"operation":"start"})").hasValidShape());
}

TEST(LegacyRequest, MalformedRequestsFailWithTheJsonReadersError) {
    // Well-formed JSON that is refused for its depth alone, even under a key that decoding
    // otherwise ignores.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // "Zm9" lacks its padding. In "Zm9v\n" the raw literal leaves \n to the JSON reader, which
    // makes it a line feed that Base64 decoding must not skip.
    const std::string refused[] = {
        R"({"operation":"restart"})",
        R"({"operation":"START"})",
        R"({"operation":1})",
        R"({"operation":null})",
        R"({})",
        R"({"configuration":"Zm9v"})",
        R"(["operation","stop"])",
        R"("stop")",
        R"({"operation":"start","configuration":"Zm9"})",
        R"({"operation":"start","configuration":"Zm9v\n"})",
        R"({"operation":"start","configuration":5})",
        R"({"operation":"start","configuration":["Zm9v"]})",
        R"({"operation":"stop")",
        R"({"operation":"stop"} trailing)",
        "",
        R"({"operation":"stop","extra":)" + deep + "}",
    };
    for (const auto& text : refused) {
        EXPECT_THROW(LegacyRequest::decode(text), nlohmann::json::exception) << text;
    }
}

TEST(LegacyRequest, EncodingWritesConfigurationOnlyWhenPresent) {
    EXPECT_EQ(nlohmann::json::parse(LegacyRequest(LegacyOperation::stop).encode()),
              nlohmann::json({{"operation", "stop"}}));
    EXPECT_EQ(nlohmann::json::parse(LegacyRequest(LegacyOperation::start, Bytes{}).encode()),
              nlohmann::json({{"operation", "start"}, {"configuration", ""}}));
    // The bits of FB FF BF split into 62, 63, 62, 63, hence "+/+/" in the standard alphabet; the
    // URL-safe one would give "-_-_". The lone 'a' adds "YQ==" and so covers padding.
    const LegacyRequest start(LegacyOperation::start, Bytes{0xFB, 0xFF, 0xBF, 'a'});
    EXPECT_EQ(nlohmann::json::parse(start.encode()),
              nlohmann::json({{"operation", "start"}, {"configuration", "+/+/YQ=="}}));
    EXPECT_EQ(LegacyRequest::decode(start.encode()), start);
}

TEST(LegacyRequest, LargestConfigurationFitsOneFrame) {
    // Nothing but "/" in Base64: a writer escaping "/" would double the text and overflow the frame.
    const LegacyRequest request(LegacyOperation::start, Bytes(limit, 0xFF));
    const std::string text = request.encode();
    // Base64 turns three bytes into four characters, so a frame must hold a third more than the
    // configuration limit, plus the JSON around it. Raising that limit or lowering the frame size
    // can break this.
    EXPECT_LE(text.size(), socket::FramedSocket::maxPayloadBytes);
    EXPECT_EQ(text.find('\\'), std::string::npos);
    const LegacyRequest decoded = LegacyRequest::decode(text);
    EXPECT_TRUE(decoded.hasValidShape());
    EXPECT_EQ(decoded, request);
}

TEST(LegacyReply, RoundTripsAndDecodesOnlyTheRightTypes) {
    const LegacyReply reply(false, "服务拒绝配置（E_HELPER_CONFIG）。\n\"quoted\" /path\\");
    EXPECT_EQ(LegacyReply::decode(reply.encode()), reply);
    EXPECT_EQ(LegacyReply::decode(R"({"message":"2","value":true,"extra":1})"), LegacyReply(true, "2"));

    const char* refused[] = {
        R"({"value":true})",
        R"({"message":"2"})",
        R"({"value":"true","message":"2"})",
        R"({"value":1,"message":"2"})",
        R"({"value":true,"message":null})",
        R"({"value":true,"message":2})",
        R"([true,"2"])",
        "not json",
    };
    for (const char* text : refused) EXPECT_THROW(LegacyReply::decode(text), nlohmann::json::exception) << text;
}

TEST(LegacyReply, InvalidUtf8IsReplacedNotFatal) {
    // The literal is split because "\xFFb" would be read as one hex escape. nlohmann's dump throws
    // on invalid UTF-8 by default, so encode has to replace the bad byte, which comes back as
    // U+FFFD, the bytes EF BF BD.
    const LegacyReply reply(true, std::string("a\xFF"
                                              "b"));
    EXPECT_EQ(LegacyReply::decode(reply.encode()).message,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(LegacyRPCError, ComparesByCase) {
    EXPECT_EQ(LegacyRPCError(LegacyRPCError::timeout), LegacyRPCError(LegacyRPCError::timeout));
    EXPECT_NE(LegacyRPCError(LegacyRPCError::timeout), LegacyRPCError(LegacyRPCError::closed));
}

}  // namespace
}  // namespace velora
