/*
 * Checks that finding, replacing and removing header fields disregards letter case, and that a
 * repeated field reads as one joined value.
 */
#include "platform/http/Headers.h"

#include <gtest/gtest.h>

namespace velora::http {
namespace {

TEST(HeadersTest, LookupIgnoresLetterCaseAndJoinsRepeatedFields) {
    Headers headers{{"Retry-After", "120"}, {"Vary", "Accept"}, {"vary", "Origin"}};

    EXPECT_EQ(headers.value("retry-after"), "120");
    EXPECT_EQ(headers.value("RETRY-AFTER"), "120");
    EXPECT_EQ(headers.value("Vary"), "Accept, Origin");
    // The whole name must match: neither a prefix nor a name with a trailing space finds
    // Retry-After.
    EXPECT_FALSE(headers.value("Retry").has_value());
    EXPECT_FALSE(headers.contains("Retry-After "));
}

TEST(HeadersTest, SetReplacesEveryFieldOfThatNameAndRemoveDropsThemAll) {
    Headers headers{{"Accept", "a"}, {"ACCEPT", "b"}, {"Host", "h"}};

    headers.set("accept", "c");
    EXPECT_EQ(headers.value("Accept"), "c");
    // One Accept field takes the place of the two, which with Host makes two.
    EXPECT_EQ(headers.fields().size(), 2u);

    headers.remove("ACCEPT");
    EXPECT_FALSE(headers.contains("accept"));
    EXPECT_EQ(headers.value("host"), "h");
}

}  // namespace
}  // namespace velora::http
