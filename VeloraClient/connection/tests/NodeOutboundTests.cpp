/*
 * Checks how CoreConfiguration::outbound turns a node's link into an outbound JSON object or an
 * error. A table pairs links with expected results; both sides are reduced to strings, compared
 * row by row, and the number of mismatches becomes the exit status of a child process. The child
 * exists because the wording of some errors follows LANGUAGE, which has to be set without touching
 * the rest of the test run. A second child checks the same kind of error under an English setting.
 * The last test reuses the table's links as seeds, damages them at random and accepts a result or
 * one of the two known error families.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "VeloraClient/connection/CoreConfiguration.h"
#include "VeloraClient/connection/CoreError.h"
#include "platform/crypto/Base64.h"

namespace velora {
namespace {

using json = nlohmann::json;

// Encodes the raw bytes of the text and applies no percent escaping, so a row that needs escapes
// has to write them itself. Rows that expect a decoding failure spell the broken text out instead
// of calling this.
std::string base64Of(const std::string& text) {
    return crypto::base64Encode(Bytes(text.begin(), text.end()));
}

// Written in lower case on purpose for the comparison: the "vless tls options" row keeps its first
// eight characters, appends the rest in upper case and expects that mixed spelling back, which
// shows that the id is validated but not normalised.
const std::string nodeUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// What a row expects: the outbound, a CoreError, or the JSON reader's error.
struct JsonReaderError {};
using Expected = std::variant<json, CoreError, JsonReaderError>;

// One table line. The name is only printed when the row fails, so it has to identify the row by
// itself; the protocol and the link are what the conversion receives.
struct Row {
    const char* name;
    // Selects the parser, separately from the scheme inside the link. The two Trojan rows fix the
    // order of the checks: with a user part the result is unsupported with the protocol's name,
    // without one it is invalidNode, so a bad address is reported before an unknown protocol.
    std::string protocol;
    // Query keys are matched without regard to case and the last duplicate wins:
    // "type=ws&TYPE=tcp" yields plain tcp with no transport object. Transport and security values
    // do keep their case, so "type=WS" and "security=TLS" are expected to be refused. A link
    // without a port expects 443.
    std::string uri;
    // Exactly one alternative is set. JsonReaderError carries no text because only the kind of
    // failure is compared there, whereas a CoreError is compared with its detail and an outbound
    // in full, so an extra key fails the row just as a missing one does.
    Expected expected;
};

// The detail takes part in the comparison, so it has to match the source text character for
// character, including a value quoted from the link such as "传输方式 WS".
CoreError unsupported(std::string detail) {
    return CoreError(CoreError::unsupported, std::move(detail));
}
// Shared by the rows whose link is malformed. It is built without a detail, so these rows also
// require that the conversion adds none.
const CoreError invalid(CoreError::invalidNode);

// Builds the expected Shadowsocks outbound. The plugin argument has to be a JSON object, because
// update throws a type error for null; the empty default adds nothing, so rows without a plugin
// demand that both plugin keys are absent.
json shadowsocks(const char* server, int port, const char* method, const char* password, json plugin = json::object()) {
    // A braced list becomes a JSON object when each item is a pair that starts with a string, and
    // an array otherwise. That is why {"h2", "http/1.1"} in the table is an array while these
    // pairs form an object.
    json outbound{{"tag", "proxy"},      {"type", "shadowsocks"}, {"server", server},
                  {"server_port", port}, {"method", method},      {"password", password}};
    // Merges the plugin keys at the top level. The simple-obfs row, for example, ends up with
    // "plugin" as "obfs-local" and "plugin_opts" as "obfs=http;obfs-host=x" next to the server
    // fields.
    outbound.update(plugin);
    return outbound;
}

// A VMess link is a whole JSON document in base64, so rows describe the payload as JSON and can
// vary value types: the port appears as 443, "8443" and 443.0, all of which are expected to be
// read as numbers.
std::string vmessLink(const json& payload, const std::string& name = "") {
    // The name goes behind "#" unescaped and outside the base64 text, so a caller has to pass one
    // that needs no escaping.
    return "vmess://" + base64Of(payload.dump()) + (name.empty() ? "" : "#" + name);
}

// The rows whose unsupported detail is a Chinese source text are checked in a Chinese run.
std::vector<Row> rows() {
    // Builds a new table on each call, so callers own their copy. Neighbouring rows usually differ
    // in one input to pin one rule. In the first Hy2 row "mport=1000-2000,,3000" drops the empty
    // item, rewrites the range as "1000:2000" and replaces server_port by server_ports;
    // "up_mbps=0" leaves no key, while "%2B50" decodes to "+50" and gives 50. A gRPC service name
    // comes from serviceName in VLESS but from path in VMess. The server name is taken from sni,
    // then servername, then peer.
    return {
        // Shadowsocks
        {"ss whole base64", "SS", "ss://" + base64Of("aes-256-gcm:secret@203.0.113.7:8388") + "#Tokyo%201",
         shadowsocks("203.0.113.7", 8388, "aes-256-gcm", "secret")},
        {"ss base64 user part", "SS", "ss://" + base64Of("chacha20-ietf-poly1305:pw") + "@h.example:443",
         shadowsocks("h.example", 443, "chacha20-ietf-poly1305", "pw")},
        {"ss plain method and password", "SS", "ss://aes-128-gcm:p%40ss@h.example:1",
         shadowsocks("h.example", 1, "aes-128-gcm", "p@ss")},
        {"ss password with colons", "SS", "ss://" + base64Of("aes-128-gcm:a:b:c") + "@h.example:2",
         shadowsocks("h.example", 2, "aes-128-gcm", "a:b:c")},
        {"ss simple-obfs plugin", "SS", "ss://m:p@h.example:3?plugin=simple-obfs%3Bobfs%3Dhttp%3Bobfs-host%3Dx",
         shadowsocks("h.example", 3, "m", "p", {{"plugin", "obfs-local"}, {"plugin_opts", "obfs=http;obfs-host=x"}})},
        {"ss obfs-local alone", "SS", "ss://m:p@h.example:3?plugin=obfs-local",
         shadowsocks("h.example", 3, "m", "p", {{"plugin", "obfs-local"}})},
        {"ss plugin options the helper refuses are left out", "SS",
         "ss://m:p@h.example:3?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bfast-open%3Btls%3Bhost%3Dcdn.example%3B"
         "loglevel%3Dnone%3Bpath%3D%2Fws%3Bmux%3D4",
         shadowsocks(
             "h.example", 3, "m", "p",
             {{"plugin", "v2ray-plugin"}, {"plugin_opts", "mode=websocket;tls;host=cdn.example;path=/ws;mux=4"}})},
        {"ss only refused plugin options", "SS",
         "ss://m:p@h.example:3?plugin=obfs-local%3Bfast-open%3B%3B%3D%3BObfs%3Dhttp",
         shadowsocks("h.example", 3, "m", "p", {{"plugin", "obfs-local"}})},
        {"ss unknown plugin", "SS", "ss://m:p@h.example:3?plugin=kcptun%3Bmode%3Dfast", unsupported("SS 插件 kcptun")},
        {"ss empty user part", "SS", "ss://@h.example:3?x=1#n", invalid},
        {"ss user part not base64", "SS", "ss://%%%@h.example:3", invalid},
        {"ss credentials without colon", "SS", "ss://" + base64Of("nocolon") + "@h.example:3", invalid},
        {"ss empty method", "SS", "ss://" + base64Of(":pw") + "@h.example:3", invalid},
        {"ss whole form not base64", "SS", "ss://!!!!#x", invalid},
        {"port 0", "SS", "ss://m:p@h.example:0", invalid},
        {"port 65536", "SS", "ss://m:p@h.example:65536", invalid},
        {"no host", "SS", "ss://m:p@:80", invalid},
        // VLESS
        {"vless reality without fp", "VLESS",
         "vless://" + nodeUuid + "@[2001:db8::1]:443?Security=reality&PBK=key&type=tcp&flow=xtls-rprx-vision",
         json{{"tag", "proxy"},
              {"type", "vless"},
              {"server", "2001:db8::1"},
              {"server_port", 443},
              {"uuid", nodeUuid},
              {"flow", "xtls-rprx-vision"},
              {"tls",
               {{"enabled", true},
                {"server_name", "[2001:db8::1]"},
                {"insecure", false},
                {"reality", {{"enabled", true}, {"public_key", "key"}, {"short_id", ""}}},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}}},
        {"vless reality without pbk", "VLESS", "vless://" + nodeUuid + "@h.example?security=reality&sid=ab", invalid},
        {"vless tls options", "VLESS",
         "vless://" + nodeUuid.substr(0, 8) +
             "-6324-4D53-AD4F-8CDA48B30811@h.example:8443?security=tls&sni=&alpn=h2,,http/"
             "1.1&fp=firefox&allowInsecure=TRUE&encryption=none",
         json{{"tag", "proxy"},
              {"type", "vless"},
              {"server", "h.example"},
              {"server_port", 8443},
              {"uuid", "b831381d-6324-4D53-AD4F-8CDA48B30811"},
              {"tls",
               {{"enabled", true},
                {"server_name", ""},
                {"insecure", true},
                {"alpn", {"h2", "http/1.1"}},
                {"utls", {{"enabled", true}, {"fingerprint", "firefox"}}}}}}},
        {"vless ws without tls", "VLESS",
         "vless://" + nodeUuid + "@h.example:80?security=none&type=ws&path=%2Fray&host=cdn.example",
         json{{"tag", "proxy"},
              {"type", "vless"},
              {"server", "h.example"},
              {"server_port", 80},
              {"uuid", nodeUuid},
              {"transport", {{"type", "ws"}, {"path", "/ray"}, {"headers", {{"Host", "cdn.example"}}}}}}},
        {"vless ws without path", "VLESS", "vless://" + nodeUuid + "@h.example:80?type=ws",
         json{{"tag", "proxy"},
              {"type", "vless"},
              {"server", "h.example"},
              {"server_port", 80},
              {"uuid", nodeUuid},
              {"transport", {{"type", "ws"}, {"path", "/"}}}}},
        {"vless grpc, h2, httpupgrade", "VLESS",
         "vless://" + nodeUuid + "@h.example:80?type=grpc&serviceName=svc&path=p",
         json{{"tag", "proxy"},
              {"type", "vless"},
              {"server", "h.example"},
              {"server_port", 80},
              {"uuid", nodeUuid},
              {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}}},
        {"vless h2", "VLESS", "vless://" + nodeUuid + "@h.example:80?type=h2&host=a.example,,b.example",
         json{{"tag", "proxy"},
              {"type", "vless"},
              {"server", "h.example"},
              {"server_port", 80},
              {"uuid", nodeUuid},
              {"transport", {{"type", "http"}, {"path", "/"}, {"host", {"a.example", "b.example"}}}}}},
        {"vless httpupgrade", "VLESS", "vless://" + nodeUuid + "@h.example:80?type=httpupgrade",
         json{{"tag", "proxy"},
              {"type", "vless"},
              {"server", "h.example"},
              {"server_port", 80},
              {"uuid", nodeUuid},
              {"transport", {{"type", "httpupgrade"}, {"path", "/"}, {"host", ""}}}}},
        {"vless tcp http header", "VLESS", "vless://" + nodeUuid + "@h.example?type=tcp&headerType=http",
         unsupported("TCP HTTP 伪装")},
        {"vless tcp header none", "VLESS", "vless://" + nodeUuid + "@h.example?type=tcp&headerType=none",
         json{{"tag", "proxy"}, {"type", "vless"}, {"server", "h.example"}, {"server_port", 443}, {"uuid", nodeUuid}}},
        {"vless WS in capitals", "VLESS", "vless://" + nodeUuid + "@h.example?type=WS", unsupported("传输方式 WS")},
        {"vless security TLS in capitals", "VLESS", "vless://" + nodeUuid + "@h.example?security=TLS",
         unsupported("TLS 模式")},
        {"vless encryption", "VLESS", "vless://" + nodeUuid + "@h.example?encryption=aes",
         unsupported("VLESS encryption")},
        {"vless user not a nodeUuid", "VLESS", "vless://not-a-nodeUuid@h.example", invalid},
        {"vless last item wins", "VLESS", "vless://" + nodeUuid + "@h.example?type=ws&TYPE=tcp",
         json{{"tag", "proxy"}, {"type", "vless"}, {"server", "h.example"}, {"server_port", 443}, {"uuid", nodeUuid}}},
        {"bad percent escape", "VLESS", "vless://" + nodeUuid + "@h.example?path=%FF", invalid},
        // Hysteria2 and AnyTLS
        {"hy2 salamander and ports", "Hy2",
         "hysteria2://pa:ss@h.example?obfs=salamander&obfs-password=o&mport=1000-2000,,3000&up_mbps=0&down_mbps=%2B50",
         json{{"tag", "proxy"},
              {"type", "hysteria2"},
              {"server", "h.example"},
              {"server_ports", {"1000:2000", "3000"}},
              {"password", "pa:ss"},
              {"down_mbps", 50},
              {"tls", {{"enabled", true}, {"server_name", "h.example"}, {"insecure", false}}},
              {"obfs", {{"type", "salamander"}, {"password", "o"}}}}},
        {"hy2 obfs_password spelling", "Hy2", "hy2://pw@h.example:9?obfs=salamander&obfs_password=u&up_mbps=x",
         json{{"tag", "proxy"},
              {"type", "hysteria2"},
              {"server", "h.example"},
              {"server_port", 9},
              {"password", "pw"},
              {"tls", {{"enabled", true}, {"server_name", "h.example"}, {"insecure", false}}},
              {"obfs", {{"type", "salamander"}, {"password", "u"}}}}},
        {"hy2 plain obfs", "Hy2", "hy2://pw@h.example:9?obfs=plain",
         json{{"tag", "proxy"},
              {"type", "hysteria2"},
              {"server", "h.example"},
              {"server_port", 9},
              {"password", "pw"},
              {"tls", {{"enabled", true}, {"server_name", "h.example"}, {"insecure", false}}}}},
        {"hy2 salamander without password", "Hy2", "hy2://pw@h.example?obfs=salamander", unsupported("Hy2 混淆参数")},
        {"hy2 unknown obfs", "Hy2", "hy2://pw@h.example?obfs=xor", unsupported("Hy2 混淆参数")},
        {"anytls", "AnyTLS", "anytls://pw@h.example:8443?peer=p.example&obfs=salamander&mport=1-2&type=ws",
         json{{"tag", "proxy"},
              {"type", "anytls"},
              {"server", "h.example"},
              {"server_port", 8443},
              {"password", "pw"},
              {"tls", {{"enabled", true}, {"server_name", "p.example"}, {"insecure", false}}}}},
        {"tls name from servername before peer", "AnyTLS", "anytls://pw@h.example?peer=p.example&servername=s.example",
         json{{"tag", "proxy"},
              {"type", "anytls"},
              {"server", "h.example"},
              {"server_port", 443},
              {"password", "pw"},
              {"tls", {{"enabled", true}, {"server_name", "s.example"}, {"insecure", false}}}}},
        {"tls name from sni before servername", "AnyTLS", "anytls://pw@h.example?servername=s.example&sni=i.example",
         json{{"tag", "proxy"},
              {"type", "anytls"},
              {"server", "h.example"},
              {"server_port", 443},
              {"password", "pw"},
              {"tls", {{"enabled", true}, {"server_name", "i.example"}, {"insecure", false}}}}},
        // VMess
        {"vmess numeric port, no aid, no scy", "VMess",
         vmessLink({{"add", "v.example"}, {"port", 443}, {"id", nodeUuid}, {"net", "grpc"}, {"path", "svc"}}, "n"),
         json{{"tag", "proxy"},
              {"type", "vmess"},
              {"server", "v.example"},
              {"server_port", 443},
              {"uuid", nodeUuid},
              {"security", "auto"},
              {"alter_id", 0},
              {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}}},
        {"vmess tls with host", "VMess",
         vmessLink({{"add", "v.example"},
                    {"port", "8443"},
                    {"id", nodeUuid},
                    {"aid", "2"},
                    {"scy", "aes-128-gcm"},
                    {"tls", "tls"},
                    {"host", "cdn.example"},
                    {"net", "ws"}}),
         json{{"tag", "proxy"},
              {"type", "vmess"},
              {"server", "v.example"},
              {"server_port", 8443},
              {"uuid", nodeUuid},
              {"security", "aes-128-gcm"},
              {"alter_id", 2},
              {"tls", {{"enabled", true}, {"server_name", "cdn.example"}, {"insecure", false}}},
              {"transport", {{"type", "ws"}, {"path", "/"}, {"headers", {{"Host", "cdn.example"}}}}}}},
        {"vmess tls without host", "VMess",
         vmessLink({{"add", "v.example"}, {"port", 443.0}, {"id", nodeUuid}, {"tls", "tls"}}),
         json{{"tag", "proxy"},
              {"type", "vmess"},
              {"server", "v.example"},
              {"server_port", 443},
              {"uuid", nodeUuid},
              {"security", "auto"},
              {"alter_id", 0},
              {"tls", {{"enabled", true}, {"server_name", "v.example"}, {"insecure", false}}}}},
        {"vmess http header", "VMess",
         vmessLink({{"add", "v.example"}, {"port", 1}, {"id", nodeUuid}, {"type", "http"}}),
         unsupported("TCP HTTP 伪装")},
        {"vmess empty add", "VMess", vmessLink({{"add", ""}, {"port", 1}, {"id", nodeUuid}}), invalid},
        {"vmess bad id", "VMess", vmessLink({{"add", "v"}, {"port", 1}, {"id", "x"}}), invalid},
        {"vmess port text", "VMess", vmessLink({{"add", "v"}, {"port", "44a"}, {"id", nodeUuid}}), invalid},
        {"vmess port range", "VMess", vmessLink({{"add", "v"}, {"port", 70000}, {"id", nodeUuid}}), invalid},
        {"vmess array", "VMess", "vmess://" + base64Of("[1,2]"), invalid},
        {"vmess not base64", "VMess", "vmess://***", invalid},
        {"vmess not json", "VMess", "vmess://" + base64Of("not json"), JsonReaderError{}},
        {"vmess scalar json", "VMess", "vmess://" + base64Of("42"), JsonReaderError{}},
        // Others
        {"unknown protocol", "Trojan", "trojan://pw@h.example:443", unsupported("Trojan")},
        {"unknown protocol, bad address", "Trojan", "trojan://h.example:443", invalid},
    };
}

// Reduces a conversion to one string that can be compared and printed. Its formats have to stay
// identical to those in expectation. An exception of another type is not caught here and therefore
// fails the surrounding death test.
std::string outcome(const Row& row) {
    try {
        // The JSON type keeps object keys sorted, so dump gives equal text for equal objects
        // whatever order a row lists its keys in. Array order still counts, as with the alpn and
        // server_ports lists.
        return CoreConfiguration::outbound(VeloraNode{0, "n", row.protocol, row.uri}).dump();
    } catch (const CoreError& error) {
        // Both the message and the detail are included, so an error of the right case with the
        // wrong detail is still a mismatch.
        return std::string("CoreError ") + error.what() + " " + error.detail();
    } catch (const nlohmann::json::exception&) {
        // The reader's own message is dropped, since its wording belongs to the JSON library.
        // Catching the base class covers parse errors ("not json") as well as type errors.
        return "JSON reader error";
    }
}

// The counterpart of outcome for the expected side. get_if returns null when the variant holds
// another alternative, so the last return is reached only for JsonReaderError.
std::string expectation(const Row& row) {
    if (auto* object = std::get_if<json>(&row.expected)) return object->dump();
    if (auto* error = std::get_if<CoreError>(&row.expected))
        return std::string("CoreError ") + error->what() + " " + error->detail();
    return "JSON reader error";
}

// Goes through the whole table instead of stopping at the first mismatch, so one run shows every
// broken row. The count is used as an exit status, of which POSIX keeps the low eight bits; the
// table has to stay below 256 rows for zero to mean that no row failed.
int failingRows() {
    int failures = 0;
    for (const Row& row : rows()) {
        std::string got = outcome(row), want = expectation(row);
        if (got != want) {
            // Written to stderr because that is the stream a death test captures from its child
            // and prints when the expectation fails.
            fprintf(stderr, "%s\n  got  %s\n  want %s\n", row.name, got.c_str(), want.c_str());
            ++failures;
        }
    }
    return failures;
}

TEST(NodeOutbound, EveryRowGivesItsOutboundOrError) {
    // The threadsafe style starts the test binary anew for the child instead of continuing in a
    // forked copy, so nothing an earlier test has set up in memory is carried into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The environment change happens inside the statement and thus only in the child. It comes
    // before the first conversion, so every detail is produced under the Chinese setting. Exit
    // status 0 stands for no failing rows.
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "zh_CN", 1);
            std::exit(failingRows());
        },
        ::testing::ExitedWithCode(0), "");
}

// The child's exit status tells the results apart: 0 when the detail differs from the Chinese
// source text, 1 when it is still that text, and 2 when the conversion raised no CoreError at all.
TEST(NodeOutbound, DetailsFollowTheInterfaceLanguage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "en_US", 1);
            try {
                // "WS" in capitals is an unsupported transport, which makes this link a reliable
                // source of an error with a translatable detail.
                CoreConfiguration::outbound({0, "n", "VLESS", "vless://" + nodeUuid + "@h.example?type=WS"});
            } catch (const CoreError& error) {
                std::exit(error.detail() == "传输方式 WS" ? 1 : 0);
            }
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Feeds damaged links to the parsers. The fixed seed makes the generator repeat the same sequence,
// so a failure can be reproduced; adding, removing or reordering rows or draws changes which links
// are produced.
TEST(NodeOutbound, MalformedLinesNeverCrash) {
    std::mt19937 random(7);
    const std::vector<std::string> protocols{"SS", "VLESS", "VMess", "Hy2", "AnyTLS"};
    std::vector<std::string> seeds;
    for (const Row& row : rows()) seeds.push_back(row.uri);
    for (int round = 0; round < 3000; ++round) {
        // Starts from a link of the table, valid or not, so that the edits reach code behind the
        // first checks, which purely random text would rarely pass.
        std::string line = seeds[random() % seeds.size()];
        for (int edit = 0; edit < 3; ++edit) {
            // The length is checked first because earlier edits can empty the line, and a modulo
            // by zero is undefined.
            std::size_t at = line.empty() ? 0 : random() % line.size();
            switch (random() % 3) {
                case 0:
                    // The literal has 15 characters, so index 15 picks its terminating zero.
                    // Separators, a byte that is invalid in UTF-8 and an embedded NUL can all be
                    // inserted.
                    line.insert(at, 1, "@:/?&=%#[];,-+\xff"[random() % 16]);
                    break;
                case 1:
                    if (!line.empty()) line.erase(at, 1);
                    break;
                case 2:
                    // The cast keeps one byte of the random number, so any byte value can appear,
                    // including broken UTF-8.
                    if (!line.empty()) line[at] = static_cast<char>(random());
                    break;
            }
        }
        try {
            // The protocol is drawn independently of the seed, so a link often reaches the parser
            // of a different protocol.
            auto object = CoreConfiguration::outbound({0, "n", protocols[random() % protocols.size()], line});
            // dump throws on strings that are not valid UTF-8, so this requires that an accepted
            // link never yields an outbound that cannot be written out. The macro also keeps that
            // exception from reaching the JSON handler below, which would accept it silently.
            EXPECT_NO_THROW(object.dump()) << line;
        } catch (const CoreError&) {
        } catch (const nlohmann::json::exception&) {
        }
    }
}

}  // namespace
}  // namespace velora
