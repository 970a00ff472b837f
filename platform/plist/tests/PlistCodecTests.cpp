#include "platform/plist/PlistCodec.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace velora::plist {
namespace {

PlistValue sample() {
    return PlistValue(PlistDict{
        {"AllowedUID", 4242},
        {"Negative", -1},
        {"Large", std::int64_t{4294967296}},
        {"Min", std::numeric_limits<std::int64_t>::min()},
        {"Max", std::numeric_limits<std::int64_t>::max()},
        {"Real", 2.5},
        {"Switch", true},
        {"Off", false},
        {"Text", "\xE4\xB8\xAD <&> text"},
        {"Data", Bytes{0, 1, 2, 255}},
        {"Date", PlistDate{700000000, 0}},
        {"Empty", PlistArray{}},
        {"Exceptions", PlistArray{"*.local", "169.254/16"}},
        {"Nested", PlistDict{{"HTTPPort", 8080}, {"Inner", PlistDict{}}}},
    });
}

// Field by field, so that a round trip cannot hide a kind change behind numeric equality.
void expectIdentical(const PlistValue& a, const PlistValue& b) {
    ASSERT_EQ(a.storage().index(), b.storage().index());
    if (const auto* dict = a.as<PlistDict>()) {
        const auto& other = *b.as<PlistDict>();
        ASSERT_EQ(dict->size(), other.size());
        for (const auto& [key, value] : *dict) {
            ASSERT_TRUE(other.contains(key)) << key;
            SCOPED_TRACE(key);
            expectIdentical(value, other.at(key));
        }
    } else if (const auto* array = a.as<PlistArray>()) {
        const auto& other = *b.as<PlistArray>();
        ASSERT_EQ(array->size(), other.size());
        for (std::size_t i = 0; i < array->size(); ++i) expectIdentical((*array)[i], other[i]);
    } else {
        EXPECT_TRUE(a.storage() == b.storage());
    }
}

TEST(PlistCodec, RoundTripsEveryKindThroughBothFormats) {
    const PlistValue value = sample();
    const Bytes binary = toBinary(value);
    ASSERT_GE(binary.size(), 8u);
    EXPECT_EQ(std::string(binary.begin(), binary.begin() + 8), "bplist00");
    expectIdentical(parse(binary), value);

    const std::string xml = toXml(value);
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    expectIdentical(parse(toBytes(xml)), value);
}

TEST(PlistCodec, ReadsSignedIntegersWrittenByHand) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    const Case cases[] = {{"-1", -1}, {"0", 0}, {"4294967296", 4294967296}, {"4242", 4242}};
    for (const auto& c : cases) {
        const std::string xml = std::string(
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<plist version=\"1.0\"><dict><key>AllowedUID</key><integer>") +
                                c.text + "</integer></dict></plist>";
        const PlistValue value = parse(toBytes(xml));
        const auto* uid = value.as<PlistDict>()->at("AllowedUID").as<std::int64_t>();
        ASSERT_NE(uid, nullptr) << c.text;
        EXPECT_EQ(*uid, c.value) << c.text;
        // And through the binary form.
        EXPECT_EQ(*parse(toBinary(value)).as<PlistDict>()->at("AllowedUID").as<std::int64_t>(), c.value);
    }
}

TEST(PlistCodec, RefusesWhatIsNotAPropertyList) {
    const std::string cases[] = {
        "",
        "not a plist",
        "{\"json\": true}",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
        "bplist00",
        std::string("bplist00\xff\xff\xff\xff", 12),
    };
    for (const auto& text : cases) EXPECT_THROW(parse(toBytes(text)), ParseError) << text;
}

TEST(PlistCodec, RefusesOversizedDocumentsBeforeReading) {
    const std::string xml = toXml(sample());
    EXPECT_NO_THROW(parse(toBytes(xml), xml.size()));
    EXPECT_THROW(parse(toBytes(xml), xml.size() - 1), ParseError);
}

std::string nestedXml(std::size_t levels) {
    std::string body;
    for (std::size_t i = 0; i < levels; ++i) body += "<array>";
    for (std::size_t i = 0; i < levels; ++i) body += "</array>";
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

PlistValue nestedValue(std::size_t levels) {
    PlistValue value{PlistArray{}};
    for (std::size_t i = 1; i < levels; ++i) value = PlistValue(PlistArray{value});
    return value;
}

TEST(PlistCodec, LimitsNestingInBothFormats) {
    EXPECT_NO_THROW(parse(toBytes(nestedXml(64))));
    EXPECT_THROW(parse(toBytes(nestedXml(65))), ParseError);
    EXPECT_THROW(parse(toBytes(nestedXml(200000))), ParseError);

    EXPECT_NO_THROW(parse(toBinary(nestedValue(64))));
    EXPECT_THROW(parse(toBinary(nestedValue(65))), ParseError);
}

// "bplist00", the objects, a one-byte offset table inside `objects`, and the trailer.
Bytes binaryDocument(const std::string& objects, char objectCount, char tableOffset) {
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = objectCount;
    trailer[31] = tableOffset;
    return toBytes("bplist00" + objects + trailer);
}

TEST(PlistCodec, RefusesBinaryCyclesAndDanglingReferences) {
    // One array holding a reference to itself; offset table at byte 10.
    EXPECT_THROW(parse(binaryDocument("\xA1\x00\x08", 1, 10)), ParseError);
    // One array referring to object 5 of 1.
    EXPECT_THROW(parse(binaryDocument("\xA1\x05\x08", 1, 10)), ParseError);
    // The same array holding an integer instead reads fine: the hand-made layout is right.
    const PlistValue value = parse(binaryDocument(std::string("\xA1\x01\x10\x07\x08\x0A", 6), 2, 12));
    ASSERT_TRUE(value.is<PlistArray>());
    EXPECT_EQ(value, PlistValue(PlistArray{7}));
}

// A document whose one key and one string are "QéZ", with the Q (the first UTF-16 unit in the
// binary form) turned into a NUL when asked.
Bytes withNul(bool binary, bool inKey, bool nul) {
    const std::string text = "Q\xC3\xA9Z";
    const PlistValue value(inKey ? PlistDict{{text, "x"}} : PlistDict{{"a", text}});
    Bytes bytes = binary ? toBinary(value) : toBytes(toXml(value));
    const Bytes unit = binary ? Bytes{0, 'Q'} : Bytes{'Q'};
    auto at = std::search(bytes.begin(), bytes.end(), unit.begin(), unit.end());
    EXPECT_NE(at, bytes.end());
    if (nul) *(at + static_cast<std::ptrdiff_t>(unit.size()) - 1) = 0;
    return bytes;
}

// libplist takes a NUL into a string whose length then disagrees with its text, and aborts the
// process when it is read (an XML key is cut short instead): what a child prints must never do that.
TEST(PlistCodec, RefusesANulInsideAStringOrAKeyInBothFormats) {
    for (bool binary : {false, true}) {
        for (bool inKey : {false, true}) {
            SCOPED_TRACE(std::string(binary ? "binary" : "XML") + (inKey ? " key" : " string"));
            EXPECT_NO_THROW(parse(withNul(binary, inKey, false)));
            EXPECT_THROW(parse(withNul(binary, inKey, true)), ParseError);
        }
    }
}

}  // namespace
}  // namespace velora::plist
