/*
 * Checks the JSON form of requests and replies. Valid values are encoded and decoded again to show
 * that no field changes, while hand-written texts exercise what decode must refuse or tolerate.
 * Every refusal is expected as an empty optional, not as an exception.
 */
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace velora::xpc {
namespace {

TEST(XpcRequest, RoundTripsWithAndWithoutData) {
    XpcRequest start{7, "startWithConfiguration:reply:", toBytes("{\"a\":\"/\"}\0x")};
    auto decoded = XpcRequest::decode(start.encode());
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, 7);
    EXPECT_EQ(decoded->selector, start.selector);
    EXPECT_EQ(decoded->data, start.data);

    XpcRequest stop{8, "stopWithReply:", std::nullopt};
    // Leaving the key out is part of the format: absent bytes are not written as null, although
    // decode accepts null.
    EXPECT_EQ(stop.encode().find("data"), std::string::npos);
    decoded = XpcRequest::decode(stop.encode());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->data);

    // An empty configuration is still a configuration.
    decoded = XpcRequest::decode(XpcRequest{9, "startWithConfiguration:reply:", Bytes{}}.encode());
    ASSERT_TRUE(decoded && decoded->data);
    EXPECT_TRUE(decoded->data->empty());
}

TEST(XpcRequest, RefusesMalformedMessages) {
    const char* cases[] = {
        "",
        "[]",
        "{\"selector\":\"stopWithReply:\"}",                  // no id
        "{\"id\":1.5,\"selector\":\"stopWithReply:\"}",       // id not an integer
        "{\"id\":1,\"selector\":7}",                          // selector not text
        "{\"id\":1,\"selector\":\"s\",\"data\":\"YQ\"}",      // Base64 without padding
        "{\"id\":1,\"selector\":\"s\",\"data\":\"YW J j\"}",  // Base64 with blanks
        "{\"id\":1,\"selector\":\"s\",\"data\":5}",           // data not text
        "{\"id\":1,\"selector\":\"s\"",                       // cut short
    };
    // The text is printed on failure to tell which case was wrongly accepted.
    for (const char* text : cases) EXPECT_FALSE(XpcRequest::decode(text)) << text;

    // A null counts as no data, and an unknown key is skipped, so a peer may send extra fields.
    auto nullData = XpcRequest::decode("{\"id\":1,\"selector\":\"stopWithReply:\",\"data\":null,\"extra\":[1]}");
    ASSERT_TRUE(nullData);
    EXPECT_FALSE(nullData->data);
}

TEST(XpcRequest, RefusesNestingBeyondTheReaderLimit) {
    auto nested = [](int depth) {
        return "{\"id\":1,\"selector\":\"s\",\"extra\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The outer object is a level too: 63 arrays make 64 levels, which pass, and one more is
    // refused.
    EXPECT_TRUE(XpcRequest::decode(nested(63)));
    EXPECT_FALSE(XpcRequest::decode(nested(64)));
    // Extreme depth must also come back as no value and not exhaust the stack.
    EXPECT_FALSE(XpcRequest::decode(nested(100000)));
}

TEST(XpcReply, RoundTripsAndNeedsEveryField) {
    // Text outside ASCII must survive unchanged.
    XpcReply reply{3, false, "连接由其他客户端持有。"};
    auto decoded = XpcReply::decode(reply.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, 3);
    EXPECT_FALSE(decoded->value);
    EXPECT_EQ(decoded->message, reply.message);

    EXPECT_FALSE(XpcReply::decode("{\"id\":1,\"value\":true}"));
    // The number 1 is not taken for true; the texts around it lack the message and the id.
    EXPECT_FALSE(XpcReply::decode("{\"id\":1,\"value\":1,\"message\":\"\"}"));
    EXPECT_FALSE(XpcReply::decode("{\"value\":true,\"message\":\"\"}"));
}

}  // namespace
}  // namespace velora::xpc
