/*
 * Checks how CoreDiagnostics turns log text into a message for a failed start. startupMessage
 * looks for known phrases in a text, and readStartupMessage applies the same lookup to core.log
 * and then supervisor.log in a run folder. The table test compares Chinese wording and so needs a
 * child process with its own LANGUAGE. The file tests compare one lookup with another, which keeps
 * them independent of the interface language.
 */
#include "VeloraClient/connection/CoreDiagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/TempRoot.h"

namespace velora {
namespace {

// Chinese messages: checked in a child process whose interface language is Chinese.
void expectMessages(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with the number of rows that did not match, so status 0 means the whole
    // table passed; each mismatch is named on stderr.
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "zh_CN", 1);
            int failures = 0;
            for (const auto& [log, message] : rows) {
                if (CoreDiagnostics::startupMessage(log) != message) {
                    fprintf(stderr, "log \"%s\"\n", log.substr(0, 80).c_str());
                    ++failures;
                }
            }
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

const std::string portBusy = "本机监听端口被占用（E_PORT_BUSY），请重试连接。";
const std::string permission = "系统拒绝内核访问（E_PERMISSION），请检查管理员授权及系统安全策略。";
const std::string tunnel = "系统隧道创建失败（E_TUN_START），请检查系统授权及现有 VPN。";

// Row order in the lookup beats position in the text: "permission denied; then address already in
// use" reports the busy port. Phrases are plain substrings, so "opportunity" matches through its
// "tun". The /dev/tun line contains "tun" as well, but the permission row comes earlier.
TEST(CoreDiagnostics, TheFirstMatchingRowWinsWhateverTheCase) {
    expectMessages({
        {"FATAL can't detach from console", "后台启动器无法脱离系统授权控制台（E_LAUNCH_CONSOLE），请更新客户端。"},
        {"dns: detour to an empty direct outbound makes no sense",
         "DNS 启动配置不兼容（E_DNS_DETOUR），请更新客户端。"},
        {"listen tcp 127.0.0.1:20000: bind: ADDRESS ALREADY IN USE", portBusy},
        {"permission denied; then address already in use", portBusy},
        {"open /dev/tun: Operation not permitted", permission},
        {"Permission Denied", permission},
        {"register DNS configuration notification failed",
         "无法访问系统 DNS 配置（E_DNS_ACCESS），请从终端启动客户端后重试。"},
        {"failed to start DNS server", "DNS 服务启动失败（E_DNS_START）。"},
        {"dns-transport: closed", "DNS 服务启动失败（E_DNS_START）。"},
        {"configure tun interface", tunnel},
        {"opportunity", tunnel},
        {"no route to host", "未找到可用的网络出口（E_NETWORK），请检查 Wi-Fi 或有线连接。"},
        {"missing default interface", "未找到可用的网络出口（E_NETWORK），请检查 Wi-Fi 或有线连接。"},
        {"started in 12ms", std::nullopt},
        {"", std::nullopt},
    });
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // next read. Writing again replaces the old content.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CoreDiagnostics, ReadsCoreLogThenSupervisorLog) {
    testing::TempRoot root;
    const auto folder = root.path();
    // An empty folder and a missing one both give no message instead of an error.
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder), std::nullopt);
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder / "missing"), std::nullopt);

    write(folder / "supervisor.log", "sh: operation not permitted\n");
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder), CoreDiagnostics::startupMessage("permission denied"));

    // A core.log without a known phrase does not end the search; the supervisor log is still
    // consulted.
    write(folder / "core.log", "started\n");
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder), CoreDiagnostics::startupMessage("permission denied"));

    // Both logs now hold a known phrase, and core.log wins.
    write(folder / "core.log", "bind: address already in use\n");
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder), CoreDiagnostics::startupMessage("address already in use"));
}

TEST(CoreDiagnostics, OnlyTheFirst64KiBOfAFileAreRead) {
    testing::TempRoot root;
    const auto folder = root.path();
    // The phrase starts at the first byte after the prefix, so none of it is read.
    write(folder / "core.log", std::string(CoreDiagnostics::logPrefixBytes, 'x') + "address already in use");
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder), std::nullopt);

    // The phrase is 22 bytes long and here ends exactly on the last byte of the prefix.
    write(folder / "core.log", std::string(CoreDiagnostics::logPrefixBytes - 22, 'x') + "address already in use");
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder), CoreDiagnostics::startupMessage("address already in use"));
}

TEST(CoreDiagnostics, AFileWhosePrefixIsNotUtf8IsSkippedWhole) {
    testing::TempRoot root;
    const auto folder = root.path();
    // "隧" is three bytes; the prefix ends after its first byte.
    std::string log = "address already in use " + std::string(CoreDiagnostics::logPrefixBytes - 24, 'x') + "隧道";
    write(folder / "core.log", log);
    write(folder / "supervisor.log", "no route\n");
    // core.log begins with a phrase that would match, yet the cut character rules out the whole
    // file and the supervisor log decides.
    EXPECT_EQ(CoreDiagnostics::readStartupMessage(folder), CoreDiagnostics::startupMessage("no route"));
}

}  // namespace
}  // namespace velora
