/*
 * Checks which property list bytes parse into a helper policy. Both tests start from one valid
 * dictionary, encode it and hand the bytes to the parser. The first expects the three values back
 * from either encoding; the second alters one entry per case, and then tries contents that hold no
 * dictionary at the top.
 */
#include "VeloraHelper/HelperPolicy.h"

#include "platform/plist/PlistCodec.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

using plist::PlistDict;
using plist::PlistValue;

PlistDict valid() {
    return {{"ClientRequirement", "cdhash H\"00\""}, {"CoreRequirement", "cdhash H\"11\""}, {"AllowedUID", 501}};
}

TEST(HelperPolicy, ReadsTheThreeValuesFromXmlAndBinaryLists) {
    for (const Bytes& contents : {toBytes(plist::toXml(valid())), plist::toBinary(valid())}) {
        auto policy = HelperPolicy::parse(contents);
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->clientRequirement, "cdhash H\"00\"");
        EXPECT_EQ(policy->coreRequirement, "cdhash H\"11\"");
        EXPECT_EQ(policy->allowedUID, 501u);
    }
}

TEST(HelperPolicy, RefusesMissingOrMistypedValuesAndUserIdsOutOfRange) {
    struct Case {
        const char* name;
        std::function<void(PlistDict&)> change;
        bool accepted;
    };
    // The user id cases sit on both edges of the accepted range: 1 and 4294967295 (2^32 - 1)
    // parse, while 0 and 4294967296 do not. A number of the wrong kind is refused too, even when
    // its value, 501.0, would fit.
    const Case cases[] = {
        {"extra keys", [](PlistDict& p) { p["Other"] = PlistValue(true); }, true},
        {"largest uid", [](PlistDict& p) { p["AllowedUID"] = std::int64_t{4294967295}; }, true},
        {"uid 1", [](PlistDict& p) { p["AllowedUID"] = 1; }, true},
        {"uid 0", [](PlistDict& p) { p["AllowedUID"] = 0; }, false},
        {"uid -1", [](PlistDict& p) { p["AllowedUID"] = -1; }, false},
        {"uid 2^32", [](PlistDict& p) { p["AllowedUID"] = std::int64_t{4294967296}; }, false},
        {"uid as text", [](PlistDict& p) { p["AllowedUID"] = "501"; }, false},
        {"uid as real", [](PlistDict& p) { p["AllowedUID"] = 501.0; }, false},
        {"uid missing", [](PlistDict& p) { p.erase("AllowedUID"); }, false},
        {"client missing", [](PlistDict& p) { p.erase("ClientRequirement"); }, false},
        {"core as data", [](PlistDict& p) { p["CoreRequirement"] = Bytes{1}; }, false},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so no change carries over to the next.
        auto policy = valid();
        c.change(policy);
        EXPECT_EQ(HelperPolicy::parse(toBytes(plist::toXml(policy))).has_value(), c.accepted) << c.name;
    }
    // The array holds a valid policy, so only the wrapping can cause the refusal.
    EXPECT_FALSE(HelperPolicy::parse(toBytes(plist::toXml(plist::PlistArray{valid()}))));
    EXPECT_FALSE(HelperPolicy::parse(toBytes("not a property list")));
    EXPECT_FALSE(HelperPolicy::parse(Bytes{}));
}

}  // namespace
}  // namespace velora
