/*
 * Runs both validators over tables of values with the expected verdict. Accepted and refused
 * entries often differ in one detail, such as a length one over the limit or a sign, so a failing
 * entry points to the rule that changed.
 */
#include "VeloraShared/RoutingValueValidation/RoutingValueValidation.h"

#include <string>

#include <gtest/gtest.h>

namespace velora {
namespace {

struct Case {
    std::string value;
    bool accepted;
};

TEST(RoutingValueValidation, Domains) {
    const std::string label63(63, 'a');
    std::string longest;  // 253 bytes: four labels of 62 and one of 1... joined by dots
    for (int i = 0; i < 4; ++i) longest += std::string(62, 'b') + ".";
    longest += "c";
    // Four times 63 bytes plus one; the assertion guards the boundary the table relies on.
    ASSERT_EQ(longest.size(), 253u);
    // The explicit length of 7 keeps the embedded NUL, which a plain literal would cut off. The
    // literal before it is split because a hex escape would take the following "c" as another
    // digit. The last entry has only valid labels and fails on its total of 254 bytes alone.
    const Case cases[] = {
        {"alpha.beta", true},
        {"node-1.zone9", true},
        {"x--y.ab", true},
        {"xn--bcher-kva.lan", true},
        {"a.1", false},
        {"1.2.3.4", false},
        {"alpha", false},
        {"", false},
        {".", false},
        {"alpha.beta.", false},
        {".alpha.beta", false},
        {"a..b", false},
        {"Alpha.beta", false},
        {"alpha.Beta", false},
        {"-a.bc", false},
        {"a-.bc", false},
        {"a.-bc", false},
        {"a_b.lan", false},
        {"a b.lan", false},
        {"b\xC3\xBC"
         "cher.lan",
         false},
        {std::string("a\0b.lan", 7), false},
        {label63 + ".bc", true},
        {label63 + "a.bc", false},
        {"a1.b2c", true},
        {"a1.2b", true},
        {longest, true},
        {longest + "c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RoutingValueValidation::domain(c.value), c.accepted) << c.value;
}

TEST(RoutingValueValidation, Networks) {
    // A prefix of 33 is too long for IPv4 and 129 for IPv6, while a signed zero counts as zero.
    // Brackets, a zone suffix and a leading zero in an octet are left to inet_pton to refuse. The
    // length of 11 in the last entry keeps both the NUL and the "/8" after it.
    const Case cases[] = {
        {"10.0.0.0/8", true},
        {"10.1.2.3/8", true},
        {"::/0", true},
        {"fd00::/64", true},
        {"::ffff:10.0.0.1/128", true},
        {"10.0.0.0/+8", true},
        {"10.0.0.0/-0", true},
        {"10.0.0.0/32", true},
        {"192.168.1.0/33", false},
        {"fd00::/128", true},
        {"fd00::/129", false},
        {"10.0.0.0", false},
        {"10.0.0.0/8/9", false},
        {"10.0.0.0/", false},
        {"/8", false},
        {"010.0.0.0/8", false},
        {"10.0.0.0/-1", false},
        {"10.0.0.0/ 8", false},
        {"10.0.0.0/8 ", false},
        {"10.0.0.0/+", false},
        {"10.0.0.0/+-8", false},
        {"10.0.0/8", false},
        {"[fd00::]/64", false},
        {"fd00::%eth0/64", false},
        {"10.0.0.0/99999999999999999999", false},
        {"10.0.0.0/0x8", false},
        {std::string("10.0.0.0\0/8", 11), false},
    };
    for (const auto& c : cases) EXPECT_EQ(RoutingValueValidation::cidr(c.value), c.accepted) << c.value;
}

}  // namespace
}  // namespace velora
