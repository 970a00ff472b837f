/*
 * Checks that a link gets one cache-busting query item with a new UUID at the end of its query,
 * and that an address which cannot be split comes back as it was.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "VeloraClient/notices/WebsiteLink.h"

namespace velora {
namespace {

// Upper-case version 4 form, hence the fixed 4 and the choice of 8, 9, A or B.
const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";

TEST(WebsiteLink, ReplacesEveryCacheBusterWithOneFreshItemAtTheEnd) {
    // Names are matched exactly after percent-decoding: %5Fzqv is removed, while _ZQV and zqv
    // stay. Other items keep their order and spelling.
    struct Case {
        std::string input;
        std::string expected;  // "U" stands for the new UUID
    } cases[] = {
        {"https://h", "https://h?_zqv=U"},
        {"https://h/#f", "https://h/?_zqv=U#f"},
        {"https://h/?", "https://h/?_zqv=U"},
        {"https://h/?a=1&_zqv=x&_zqv&b=2", "https://h/?a=1&b=2&_zqv=U"},
        {"https://h/?_zqv=1", "https://h/?_zqv=U"},
        {"https://h/?_ZQV=1&zqv=2", "https://h/?_ZQV=1&zqv=2&_zqv=U"},
        {"https://h/?%5Fzqv=1&c", "https://h/?c&_zqv=U"},
        {"https://h/?a=b%2Bc+d", "https://h/?a=b%2Bc+d&_zqv=U"},
        {"http://u:p@h:81/p/q?z=1#x?y", "http://u:p@h:81/p/q?z=1&_zqv=U#x?y"},
    };
    for (const auto& c : cases) {
        // Escaping comes first; done after U is replaced, it would also escape the brackets of the
        // UUID pattern.
        std::string pattern = std::regex_replace(c.expected, std::regex(R"([.?+*()\[\]])"), R"(\$&)");
        pattern = std::regex_replace(pattern, std::regex("U"), uuid);
        const std::string result = WebsiteLink::fresh(c.input);
        EXPECT_TRUE(std::regex_match(result, std::regex(pattern))) << c.input << " gave " << result;
    }
}

TEST(WebsiteLink, EachCallIsFreshAndUnsplittableAddressesStay) {
    EXPECT_NE(WebsiteLink::fresh("https://h/"), WebsiteLink::fresh("https://h/"));
    EXPECT_EQ(WebsiteLink::fresh("https://h/a b"), "https://h/a b");
}

}  // namespace
}  // namespace velora
