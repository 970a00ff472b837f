/*
 * Feeds hand-written log text to the class and compares the records that come back. The basic
 * pattern is an evaluate line that makes a server pending for an id, then an outcome line for the
 * same id that shows whether and how it is reported. A pending tag cannot be seen directly, so
 * several tests send a further failure line just to learn whether one was left. A log keeps state
 * between `feed` calls, so their order inside a test matters.
 */
#include "VeloraShared/DNS/DNSFailureLog.h"

#include <string>

#include <gtest/gtest.h>

#include "VeloraShared/DNS/DNSFallback.h"
#include "VeloraShared/DNS/DNSResolverAddresses.h"

namespace velora {
namespace {

using nlohmann::json;
using Failure = DNSFailureLog::Failure;

// The form in which the log stores the one backup from `servers`, and the text it looks for in a
// message to tell servers apart.
const std::string kDoH = "9.9.9.9:443";

// Taken from the real generator, so a change to its tags shows up here. The two ports belong to
// the loopback relay servers, whose tags are not watched, and appear in no record.
json servers() {
    const std::vector<DNSBackupEndpoint> backups{*DNSBackupEndpoint::make("9.9.9.9", 443, "/dns-query")};
    return DNSFallback::configuration(5301, 5302, backups, {}, false)["servers"];
}

// The generated UDP servers have no "server_port", so the default 53 is added.
std::string udp() {
    return std::string(DNSResolverAddresses::primary()) + ":53";
}

// Lines shaped like the core's debug output: level, time, then "[id duration] dns: message".
std::string line(const std::string& id, const std::string& message, const std::string& level = "DEBUG") {
    return level + "[0012] [" + id + " 15ms] dns: " + message + "\n";
}
// The comma after the tag is needed: without it the line is not taken as an evaluate line.
std::string evaluate(const std::string& id, const std::string& tag) {
    return line(id, "match[3] inbound=node-dns => evaluate(" + tag + ", timeout=2s)");
}

std::vector<Failure> feed(DNSFailureLog& log, const std::string& text) {
    return log.consume(toBytes(text));
}

TEST(DNSFailureLog, MapsTheChainServersOfTheGeneratedSection) {
    DNSFailureLog log(servers());
    // Evaluate lines for the left-out servers record nothing, so their failures give nothing.
    for (const char* tag : {"bootstrap", "node-bootstrap", "remote"}) {
        EXPECT_TRUE(feed(log, evaluate("1", tag) + line("1", "exchange failed for x: timeout")).empty()) << tag;
    }
    struct Case {
        const char* tag;
        Failure expected;
    };
    const Case cases[] = {
        {"node-udp", {"node", udp(), "udp", "dns-query", "timeout"}},
        {"site-udp", {"site", udp(), "udp", "dns-query", "timeout"}},
        {"node-doh-1", {"node", kDoH, "https", "dns-query", "timeout"}},
        {"site-doh-1", {"site", kDoH, "https", "dns-query", "timeout"}},
    };
    // One log and one id serve all cases, because each failure uses up its tag before the next is
    // added.
    for (const auto& c : cases) {
        EXPECT_EQ(feed(log, evaluate("7", c.tag) + line("7", "exchange failed for a.lan: i/o timeout")),
                  std::vector<Failure>{c.expected})
            << c.tag;
    }
}

TEST(DNSFailureLog, FormatsAddressesAndSkipsIncompleteServers) {
    EXPECT_EQ(DNSFailureLog::address("1.2.3.4", 53), "1.2.3.4:53");
    EXPECT_EQ(DNSFailureLog::address("fd00::53", 443), "[fd00::53]:443");
    EXPECT_EQ(DNSFailureLog::address("[[fd00::53]]", 853), "[fd00::53]:853");
    // Two entries lack a usable "server" and are passed over; the plain string is no object and is
    // skipped too.
    const json list = json::parse(R"([
    {"tag": "node-doh-1", "server": "fd00::53", "server_port": 8443},
    {"tag": "node-doh-2"},
    {"tag": "node-doh-3", "server": 7},
    {"tag": "node-udp", "server": "1.1.1.1", "server_port": "53"},
    {"tag": "node-udp", "server": "2.2.2.2"},
    "not an object"
  ])");
    DNSFailureLog log(list);
    EXPECT_EQ(feed(log, evaluate("1", "node-doh-1") + line("1", "exchange failed for x: refused")),
              (std::vector<Failure>{{"node", "[fd00::53]:8443", "https", "dns-query", "failed"}}));
    // The tag never entered the resolver map, so it was not made pending.
    EXPECT_TRUE(feed(log, evaluate("2", "node-doh-2") + line("2", "exchange failed for x")).empty());
    // The later "node-udp" replaces the earlier one; a text port counts as absent.
    EXPECT_EQ(feed(log, evaluate("3", "node-udp") + line("3", "exchange failed for x")),
              (std::vector<Failure>{{"node", "2.2.2.2:53", "udp", "dns-query", "failed"}}));
}

TEST(DNSFailureLog, ClassifiesStageAndReason) {
    struct Case {
        std::string outcome;  // without id
        std::optional<Failure> expected;
    };
    const std::string level = "DEBUG";
    // Some rows pin the order of the stage tests: "tls: lookup" counts as the host name stage
    // despite "tls:", and a SERVFAIL response still takes its stage from "dial tcp" in the text.
    // The last row starts with a capital letter and so matches no outcome at all.
    const Case cases[] = {
        {"exchange failed for a.lan: dial tcp 9.9.9.9:443: i/o timeout",
         Failure{"node", kDoH, "https", "tcp-connect", "timeout"}},
        {"exchange failed for a.lan: tls: handshake failure", Failure{"node", kDoH, "https", "tls", "failed"}},
        {"exchange failed for a.lan: x509: certificate signed by unknown authority",
         Failure{"node", kDoH, "https", "tls", "failed"}},
        {"exchange failed for a.lan: tls: lookup dns.x: lookup failed",
         Failure{"node", kDoH, "https", "resolver-hostname", "failed"}},
        {"exchange failed for a.lan: context deadline exceeded",
         Failure{"node", kDoH, "https", "dns-query", "timeout"}},
        {"exchanged a.lan SERVFAIL 0 dial tcp", Failure{"node", kDoH, "https", "tcp-connect", "dns-response-error"}},
        {"exchanged a.lan REFUSED 0", Failure{"node", kDoH, "https", "dns-query", "dns-response-error"}},
        {"cached a.lan FORMERR 60", Failure{"node", kDoH, "https", "dns-query", "dns-response-error"}},
        {"optimistic a.lan NOTIMP 60", Failure{"node", kDoH, "https", "dns-query", "dns-response-error"}},
        {"exchanged a.lan NOERROR 60", std::nullopt},
        {"exchanged a.lan NXDOMAIN 60", std::nullopt},
        {"exchanged a.lan SERVFAIL", std::nullopt},  // no space after the code: a success
        {"exchanged a.lan servfail 0", std::nullopt},
        {"Exchange failed for a.lan: timeout", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh log per case: an outcome that is not recognised leaves its tag pending, which
        // would spoil the next case.
        DNSFailureLog log(servers());
        const auto failures = feed(log, evaluate("9", "node-doh-1") + line("9", c.outcome));
        if (c.expected) {
            EXPECT_EQ(failures, std::vector<Failure>{*c.expected}) << c.outcome;
        } else {
            EXPECT_TRUE(failures.empty()) << c.outcome;
        }
    }
}

TEST(DNSFailureLog, ResponsesNeedADebugLineAndClearThePendingTag) {
    DNSFailureLog log(servers());
    // An INFO line with SERVFAIL is ignored and leaves the tag pending for the next outcome.
    EXPECT_TRUE(feed(log, evaluate("4", "node-udp") + line("4", "exchanged a.lan SERVFAIL 0", "INFO")).empty());
    EXPECT_EQ(feed(log, line("4", "exchange failed for a.lan: timeout")).size(), 1u);
    // A success takes the tag away: a later failure for the id finds nothing.
    EXPECT_TRUE(feed(log, evaluate("5", "node-udp") + line("5", "exchanged a.lan NOERROR 1")).empty());
    EXPECT_TRUE(feed(log, line("5", "exchange failed for a.lan: timeout")).empty());
    // Nothing pending at all.
    EXPECT_TRUE(feed(log, line("6", "exchange failed for a.lan: timeout")).empty());
}

TEST(DNSFailureLog, MatchesTheServerNamedInTheMessage) {
    DNSFailureLog log(servers());
    // With both pending, the address in the next message picks the DoH server, although the UDP
    // one came first.
    feed(log, evaluate("8", "node-udp") + evaluate("8", "node-doh-1"));
    EXPECT_EQ(feed(log, line("8", "exchange failed for a.lan: dial tcp " + kDoH + ": refused")),
              (std::vector<Failure>{{"node", kDoH, "https", "tcp-connect", "failed"}}));
    feed(log, evaluate("8", "node-doh-1"));  // list now: node-udp, node-doh-1
    EXPECT_EQ(feed(log, line("8", "exchange failed for a.lan: refused")),
              (std::vector<Failure>{{"node", udp(), "udp", "dns-query", "failed"}}));
}

TEST(DNSFailureLog, ReadsTheContextIdAfterTheLastBracket) {
    DNSFailureLog log(servers());
    // The last "[" wins over "[outer]", leading spaces are skipped, and the first of the two
    // evaluate parts gives the tag. This leaves id 42 with "node-doh-1" pending.
    const std::string evaluateLine =
        "DEBUG[0001] [outer] [  42   3ms] dns: x => evaluate(node-doh-1, y) => evaluate(node-udp, z)\n";
    feed(log, evaluateLine);
    // An id may also end at the bracket, with no duration behind it.
    EXPECT_EQ(feed(log, "DEBUG [42] dns: exchange failed for a: timeout\n"),
              (std::vector<Failure>{{"node", kDoH, "https", "dns-query", "timeout"}}));
    // No "[" in the head, or only spaces after it, and no marker at all: ignored.
    feed(log, evaluate("43", "node-udp"));
    for (const char* text : {"DEBUG 43] dns: exchange failed for a\n", "DEBUG [   ] dns: exchange failed for a\n",
                             "DEBUG [43] dns exchange failed for a\n"}) {
        EXPECT_TRUE(feed(log, text).empty()) << text;
    }
    // Still one failure: none of the three ignored lines touched the pending tag.
    EXPECT_EQ(feed(log, line("43", "exchange failed for a")).size(), 1u);
}

TEST(DNSFailureLog, AnEvaluateWithoutCommaIsJudgedAsAnOutcome) {
    DNSFailureLog log(servers());
    feed(log, evaluate("1", "node-udp"));
    // No comma follows the tag, so the line goes on to the outcome check; it starts like a failure
    // and uses up "node-udp".
    EXPECT_EQ(feed(log, line("1", "exchange failed for x => evaluate(node-doh-1")).size(), 1u);
}

TEST(DNSFailureLog, CapsTagsPerIdAndWipesAtTheIdLimit) {
    DNSFailureLog log(servers());
    for (int i = 0; i < 16; ++i) feed(log, evaluate("1", "node-udp"));
    feed(log, evaluate("1", "node-doh-1"));  // the seventeenth: not recorded
    // Each message names the DoH address. Had the seventeenth tag been kept, it would be picked at
    // once and the transport would be "https".
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(feed(log, line("1", "exchange failed for x " + kDoH))[0].transport, "udp") << i;
    }
    EXPECT_TRUE(feed(log, line("1", "exchange failed for x")).empty());

    // 512 ids pending; the next evaluate line, even for a known id, wipes them all first.
    for (int id = 0; id < 512; ++id) feed(log, evaluate(std::to_string(id), "node-udp"));
    // Id 0 loses its only tag and with it its entry, which makes the room that the next line
    // needs.
    EXPECT_EQ(feed(log, line("0", "exchange failed for x")).size(), 1u);  // 511 left
    feed(log, evaluate("0", "node-udp"));                                 // 512 again, no wipe
    feed(log, evaluate("1", "node-doh-1"));                               // wipes, then records
    EXPECT_TRUE(feed(log, line("2", "exchange failed for x")).empty());
    EXPECT_TRUE(feed(log, line("0", "exchange failed for x")).empty());
    // The old UDP tag of id 1 would have been chosen first; "https" shows that it went in the
    // wipe.
    EXPECT_EQ(feed(log, line("1", "exchange failed for x"))[0].transport, "https");
}

TEST(DNSFailureLog, AssemblesLinesAcrossChunksAtEverySplitPoint) {
    // A multi-byte character in the line, so some splits fall inside it.
    const std::string text = evaluate("5", "node-doh-1") + line("5", "exchange failed for caf\xC3\xA9.lan: timeout") +
                             evaluate("6", "site-udp") + line("6", "exchange failed for b: refused");
    const std::vector<Failure> expected{{"node", kDoH, "https", "dns-query", "timeout"},
                                        {"site", udp(), "udp", "dns-query", "failed"}};
    // The ends of the range put an empty chunk before or after the whole text.
    for (std::size_t split = 0; split <= text.size(); ++split) {
        DNSFailureLog log(servers());
        auto failures = feed(log, text.substr(0, split));
        for (auto& failure : feed(log, text.substr(split))) failures.push_back(failure);
        ASSERT_EQ(failures, expected) << split;
    }
    // Failures appear in the call that delivers the newline; a trailing line waits.
    DNSFailureLog log(servers());
    const std::string failure = line("5", "exchange failed for a: timeout");
    EXPECT_TRUE(feed(log, evaluate("5", "node-doh-1") + failure.substr(0, failure.size() - 1)).empty());
    EXPECT_EQ(feed(log, "\n").size(), 1u);
    EXPECT_TRUE(feed(log, "").empty());
}

TEST(DNSFailureLog, DropsOverlongLinesWithTheirNewline) {
    const std::string failure = line("5", "exchange failed for a: timeout");
    // One space and the remaining letters bring the text to exactly `bytes`. `bytes` must be
    // larger than the failure line itself, or the subtraction wraps.
    const auto padded = [&](std::size_t bytes) {  // the failure line padded to `bytes` before "\n"
        std::string text = failure.substr(0, failure.size() - 1);
        text += " " + std::string(bytes - text.size() - 1, 'x');
        return text + "\n";
    };
    {
        DNSFailureLog log(servers());
        feed(log, evaluate("5", "node-doh-1"));
        EXPECT_EQ(feed(log, padded(8192)).size(), 1u);
    }
    {
        DNSFailureLog log(servers());
        feed(log, evaluate("5", "node-doh-1"));
        // One byte over the limit drops the line before it is examined, so the tag stays pending
        // for the next one.
        EXPECT_TRUE(feed(log, padded(8193)).empty());
        EXPECT_EQ(feed(log, failure).size(), 1u);  // the next line is examined normally
    }
    {
        // The same across many small chunks, and a line of many megabytes stays bounded.
        DNSFailureLog log(servers());
        feed(log, evaluate("5", "node-doh-1"));
        const std::string longLine = padded(8193);
        // This makes 82 pieces: after 81 the buffer holds 8,100 bytes and has room for 92, but the
        // last piece brings 93 before its newline. The line is dropped there, and the newline ends
        // the dropping.
        for (std::size_t i = 0; i < longLine.size(); i += 100) EXPECT_TRUE(feed(log, longLine.substr(i, 100)).empty());
        // 64 pieces of 65,536 bytes make 4 MiB without a newline; the first is already over the
        // limit, so none is stored.
        for (int i = 0; i < 64; ++i) feed(log, std::string(1 << 16, 'y'));
        EXPECT_TRUE(feed(log, "\n").empty());
        EXPECT_EQ(feed(log, failure).size(), 1u);
    }
}

TEST(DNSFailureLog, KeepsTheCarriageReturnInTheLine) {
    DNSFailureLog log(servers());
    feed(log, evaluate("5", "node-udp"));
    // The carriage return stays in the line: "SERVFAIL \r" holds " SERVFAIL ", "SERVFAIL\r" not.
    EXPECT_EQ(feed(log, "DEBUG [5] dns: exchanged a SERVFAIL \r\n").size(), 1u);
    // Needed again, because the error response above took the tag away.
    feed(log, evaluate("5", "node-udp"));
    // Read as a success, which gives no record.
    EXPECT_TRUE(feed(log, "DEBUG [5] dns: exchanged a SERVFAIL\r\n").empty());
}

}  // namespace
}  // namespace velora
