/*
 * Fills a pipe with core log output, then creates a DNSFailureReader on it and destroys it at
 * once, and counts what reached the sink. The write end stays open throughout, so the reader never
 * sees an end of file and its destructor has to finish what is already buffered.
 */
#include "VeloraHelper/DNSFailureReader.h"

#include "VeloraShared/LogPrivacy/LogPrivacy.h"
#include "platform/process/Pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace velora {
namespace {

// The lock lets one thread log while another reads; lines() returns a copy.
class CapturingSink : public syslog::LogSink {
public:
    void error(std::string_view subsystem, std::string_view category, std::string_view text) override {
        std::lock_guard guard(lock_);
        lines_.push_back(std::string(subsystem) + "/" + std::string(category) + ": " + std::string(text));
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

TEST(DNSFailureReader, EverythingInThePipeIsLoggedEvenWhenTheReaderIsDroppedAtOnce) {
    const nlohmann::json servers = {{{"type", "udp"}, {"tag", "node-udp"}, {"server", "9.9.9.9"}},
                                    {{"type", "https"}, {"tag", "node-bootstrap"}, {"server", "1.1.1.1"}}};
    auto pipe = process::Pipe::make();
    // Room for the whole output, as an ended core leaves it; the writer stays open, as a process the
    // core started may keep it.
    ASSERT_GT(::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, 1 << 20), 0);
    // Each pair takes 157 bytes, so 2000 make 314,000: more than Linux's default 64 KiB pipe,
    // where this write would block with nobody reading yet.
    constexpr int failures = 2000;
    std::string output;
    for (int i = 0; i < failures; ++i) {
        // The failure line names no server; the id it shares with the match line ties it to
        // node-udp.
        const std::string id = std::to_string(1000 + i);
        output += "DEBUG[0012] [" + id + " 15ms] dns: match[3] inbound=node-dns => evaluate(node-udp, timeout=2s)\n";
        output += "DEBUG[0012] [" + id + " 15ms] dns: exchange failed for a.lan: i/o timeout\n";
    }
    ASSERT_LE(output.size(), std::size_t{1} << 20);
    ASSERT_EQ(::write(pipe.writeEnd.get(), output.data(), output.size()), static_cast<ssize_t>(output.size()));

    auto sink = std::make_shared<CapturingSink>();
    { DNSFailureReader reader(std::move(pipe.readEnd), servers, sink); }

    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), std::size_t{failures});
    // Port 53 is filled in, as the server entry gives none.
    EXPECT_EQ(lines.back(), "com.tesmora.mac/DNS: scope=node resolver=" + LogPrivacy::resolver("9.9.9.9:53") +
                                " transport=udp stage=dns-query reason=timeout");
}

}  // namespace
}  // namespace velora
