/*
 * Checks the messages exchanged with the store tool: a command made of verb and kind, lists of
 * keys and dictionaries of values as XML property lists, and answers held under a byte cap. A
 * value that would break the cap is replaced by a marker, so the reader still learns that the key
 * is held. That works only if no store value can equal the marker, which is checked across the
 * store kinds. Readers give nullopt for an answer they refuse, which is distinct from an empty
 * result.
 */
#include "platform/desktopproxy/StoreToolProtocol.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plist/PlistCodec.h"
#include "runtime/Bytes.h"

namespace velora::desktopproxy {
namespace {

using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;
namespace protocol = StoreToolProtocol;

// Text whose XML takes about `bytes`.
PlistValue textOf(std::size_t bytes, char fill) {
    return PlistValue(std::string(bytes, fill));
}

TEST(StoreToolProtocolTest, AnAnswerOfSomeKeysFitsItsCapWithTheLargestValuesStandingAsOversized) {
    constexpr std::size_t cap = 4096;
    // "past-a" and "past-b" exceed 4096 by themselves. "most" has 2457 characters and "half" 2048:
    // either fits, but together they make 4505, so replacing "most" alone is enough.
    const PlistDict values{{"small", "s"},
                           {"past-a", textOf(cap + 10, 'a')},
                           {"past-b", textOf(cap + 20, 'b')},
                           {"most", textOf(cap * 6 / 10, 'm')},
                           {"half", textOf(cap / 2, 'h')}};
    const struct {
        const char* name;
        std::vector<std::string> keys;
        std::set<std::string> oversized;
    } cases[] = {
        {"all fit", {"small", "half"}, {}},
        {"one past the cap", {"small", "past-a"}, {"past-a"}},
        {"two past the cap, each alone", {"small", "past-a", "past-b"}, {"past-a", "past-b"}},
        {"two that fit alone but not together: the larger goes", {"most", "half", "small"}, {"most"}},
        {"a key not held is left out", {"small", "missing"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlistDict answer = protocol::answerOf(values, c.keys, cap);
        // The cap applies to the whole XML, markup and markers included, not to the sum of the
        // values.
        EXPECT_LE(plist::toXml(answer).size(), cap);
        PlistDict expected;
        for (const auto& key : c.keys) {
            // A requested key that is not held gets no entry at all, which keeps it apart from one
            // that is held but too large.
            if (auto held = values.find(key); held != values.end())
                expected[key] = c.oversized.contains(key) ? protocol::oversized() : held->second;
        }
        EXPECT_EQ(answer, expected);
    }
}

// The marker stands apart from every value a store gives, whatever the user set: none has its kind
// (text, numbers, Booleans, lists of text, and the bytes a KDE file may hold). A marker of another
// kind could equal a value, which would then be taken as one too large to read.
TEST(StoreToolProtocolTest, TheOversizedMarkerIsOfAKindNoStoreValueHas) {
    // Every field is filled, so that no value is missed because its setting is empty.
    const DesktopProxySettings everything{"manual", "http://pac/", {"*.lan"}, {"h", 1}, {"s", 2}, {"k", 3}};
    // A lone 0xff byte is not valid UTF-8, so it has to be carried as bytes.
    std::vector<std::pair<std::string, PlistValue>> held = {{"a KDE value that is not text", PlistValue(Bytes{0xff})}};
    for (const auto* kind : ProxyStoreKind::all()) {
        for (const PlistDict& values :
             {kind->valuesOf(everything), kind->forcedValues, kind->defaults.value_or(PlistDict{})}) {
            for (const auto& [key, value] : values) held.emplace_back(std::string(kind->name) + " " + key, value);
        }
    }
    // The index tells which alternative the value holds, so kinds are compared and not contents.
    const auto kindOfMarker = protocol::oversized().storage().index();
    for (const auto& [name, value] : held) EXPECT_NE(value.storage().index(), kindOfMarker) << name;
}

TEST(StoreToolProtocolTest, RequestsAndAnswersReadBackAndAnythingElseIsRefused) {
    EXPECT_EQ(protocol::command(protocol::Verb::readKeys, ProxyStoreKind::kde()),
              (std::vector<std::string>{"read-keys", "kde"}));
    for (auto verb : {protocol::Verb::read, protocol::Verb::readKeys, protocol::Verb::write})
        EXPECT_EQ(protocol::verbNamed(protocol::nameOf(verb)), verb);
    // Names match exactly: case and a trailing space count.
    for (const char* name : {"", "READ", "read-keys ", "reset"}) EXPECT_EQ(protocol::verbNamed(name), std::nullopt);

    const std::vector<std::string> keys = {"mode", "http/host", "[Proxy Settings]"};
    EXPECT_EQ(protocol::keyNames(plist::parse(toBytes(protocol::keysRequest(keys)))), keys);
    EXPECT_EQ(protocol::unwrittenIn(protocol::writeAnswer(keys)), keys);
    // An empty list means that nothing was left unwritten, so it must not read as nullopt, the
    // result for an unreadable answer.
    EXPECT_EQ(protocol::unwrittenIn(protocol::writeAnswer({})), std::vector<std::string>{});
    const PlistDict values{{"mode", "manual"}, {"http/port", 3128}};
    EXPECT_EQ(protocol::valuesIn(plist::toXml(values)), values);

    // The text alone is as long as the cap, so the markup around it pushes the answer past.
    PlistDict tooLarge{{"ignore-hosts", textOf(protocol::maximumAnswerBytes, 'h')}};
    const struct {
        const char* name;
        std::string answer;
    } refused[] = {
        {"not a property list", "<plist"},
        {"a name that is not text", plist::toXml(PlistArray{"mode", 1})},
        {"a dictionary for names", plist::toXml(values)},
        {"past the cap", plist::toXml(tooLarge)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protocol::unwrittenIn(c.answer), std::nullopt);
    }
    // The two readers refuse each other's shape: a list is no dictionary of values, and a
    // dictionary is no list of names.
    EXPECT_EQ(protocol::valuesIn(plist::toXml(PlistArray{"mode"})), std::nullopt);
    EXPECT_EQ(protocol::valuesIn("<plist"), std::nullopt);
    EXPECT_EQ(protocol::valuesIn(plist::toXml(tooLarge)), std::nullopt);
}

}  // namespace
}  // namespace velora::desktopproxy
