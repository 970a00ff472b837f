// The desktop proxy stores of the user this test runs as, in the session of scripts/desktop-run:
// GNOME's through dconf on the private bus, KDE's in the throw-away configuration folder.
#include <dconf.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>

#include <gtest/gtest.h>

#include "platform/desktopproxy/EffectiveProxies.h"
#include "platform/desktopproxy/GnomeProxyStore.h"
#include "platform/desktopproxy/KdeProxyStore.h"
#include "platform/desktopproxy/ProxyTranslation.h"
#include "platform/desktopproxy/tests/DesktopProxySettingsPrinter.h"
#include "platform/files/Files.h"
#include "runtime/UniqueFd.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Eventually.h"
#include "testsupport/TempRoot.h"

namespace velora::desktopproxy {

namespace {

using plist::PlistArray;

// What another program of the user sees: the command-line client, its own process.
std::string gsettings(const std::string& child, const std::string& key) {
    auto result =
        velora::testing::runProcess({"gsettings", "get", std::string(GnomeProxyStore::schemaId) + child, key});
    EXPECT_TRUE(result.succeeded()) << result.err;
    return result.out.substr(0, result.out.find_last_not_of('\n') + 1);
}

void gsettingsSet(const std::string& child, const std::string& key, const std::string& value) {
    auto result =
        velora::testing::runProcess({"gsettings", "set", std::string(GnomeProxyStore::schemaId) + child, key, value});
    ASSERT_TRUE(result.succeeded()) << result.err;
}

// dconf's own view of a key below /system/proxy/: its value as GVariant text with its type.
std::string readDconf(const std::string& key) {
    DConfClient* client = dconf_client_new();
    GVariant* value = dconf_client_read_full(client, ("/system/proxy/" + key).c_str(), DCONF_READ_USER_VALUE, nullptr);
    g_object_unref(client);
    if (!value) return "(unset)";
    gchar* text = g_variant_print(value, TRUE);
    std::string result = text;
    g_free(text);
    g_variant_unref(value);
    return result;
}

// Writes what GSettings would refuse: dconf takes a value of any type.
void writeDconf(const std::string& key, const std::string& text) {
    GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr) << text;
    DConfClient* client = dconf_client_new();
    EXPECT_TRUE(dconf_client_write_sync(client, ("/system/proxy/" + key).c_str(), value, nullptr, nullptr, nullptr));
    g_object_unref(client);
}

DesktopProxySettings distinctive() {
    return DesktopProxySettings{"manual",   "http://pac.example/p.pac", {"localhost", "10.0.0.0/8"}, {"10.0.0.1", 3128},
                                {"", 8443}, {"socks.example", 1080}};
}

class GnomeProxyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/desktop-run";
        ASSERT_TRUE(GnomeProxyStore::installed()) << "gsettings-desktop-schemas is missing";
    }
};

TEST_F(GnomeProxyStoreTest, WrittenSettingsAreWhatOtherProgramsOfTheUserRead) {
    ASSERT_TRUE(GnomeProxyStore::write(distinctive()));
    EXPECT_EQ(gsettings("", "mode"), "'manual'");
    EXPECT_EQ(gsettings("", "autoconfig-url"), "'http://pac.example/p.pac'");
    EXPECT_EQ(gsettings("", "ignore-hosts"), "['localhost', '10.0.0.0/8']");
    EXPECT_EQ(gsettings(".http", "host"), "'10.0.0.1'");
    EXPECT_EQ(gsettings(".http", "port"), "3128");
    EXPECT_EQ(gsettings(".https", "host"), "''");
    EXPECT_EQ(gsettings(".https", "port"), "8443");
    EXPECT_EQ(gsettings(".socks", "host"), "'socks.example'");
    EXPECT_EQ(gsettings(".socks", "port"), "1080");
    EXPECT_EQ(GnomeProxyStore::read(), distinctive());
}

TEST_F(GnomeProxyStoreTest, WhatAnotherProgramChangesIsReadAtOnce) {
    ASSERT_TRUE(GnomeProxyStore::write(distinctive()));
    gsettingsSet("", "mode", "none");
    gsettingsSet(".socks", "port", "9050");
    auto expected = distinctive();
    expected.mode = "none";
    expected.socks.port = 9050;
    EXPECT_TRUE(velora::testing::eventually([&] { return GnomeProxyStore::read() == expected; }));
}

// What dconf holds is written back as it was, also a value GSettings ignores for being outside the
// key's schema (a mode it does not know, a port out of range, a value of another type).
TEST_F(GnomeProxyStoreTest, WhatDconfHeldIsWrittenBackAsItWasAlsoOutsideTheSchema) {
    const std::vector<std::pair<std::string, std::string>> held = {
        {"mode", "'bogus'"},
        {"http/port", "70000"},
        {"socks/port", "uint32 1080"},
        {"ignore-hosts", "'not a list'"},
        {"https/host", "['not', 'a', 'host']"},
    };
    for (const auto& [key, text] : held) writeDconf(key, text);
    auto values = GnomeProxyStore::readValues();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->at("mode"), plist::PlistValue("bogus"));
    EXPECT_EQ(values->at("http/port"), plist::PlistValue(70000));

    ASSERT_TRUE(GnomeProxyStore::write(distinctive()));
    ASSERT_TRUE(GnomeProxyStore::writeValues({*values, {}}));
    for (const auto& [key, text] : held) EXPECT_EQ(readDconf(key), text) << key;
}

// Nothing is written for a value no GVariant of the key's type stands for, nor for an unknown key.
TEST_F(GnomeProxyStoreTest, AValueOfNoTypeOfTheKeyChangesNothing) {
    ASSERT_TRUE(GnomeProxyStore::write(distinctive()));
    const StoreChange bad[] = {
        {{{"http/port", "8080"}}, {}},
        {{{"http/port", std::int64_t{1} << 31}}, {}},
        {{{"ignore-hosts", PlistArray{1}}}, {}},
        {{{"mode", Bytes{'a'}}}, {}},
        // Not a serialised string: its terminating NUL is missing.
        {{{"mode", plist::PlistDict{{"gvariant-type", "s"}, {"gvariant-data", Bytes{'a'}}}}}, {}},
        {{{"mode", plist::PlistDict{{"gvariant-type", "*"}, {"gvariant-data", Bytes{}}}}}, {}},
        {{{"mode", "none"}, {"unknown", "x"}}, {}},
    };
    for (const auto& change : bad) {
        EXPECT_FALSE(GnomeProxyStore::writeValues(change));
        EXPECT_EQ(GnomeProxyStore::read(), distinctive());
    }
}

// Keys are set and reset one by one: a reset key follows its default again, the others stay.
TEST_F(GnomeProxyStoreTest, ValuesAreSetAndResetKeyByKey) {
    ASSERT_TRUE(GnomeProxyStore::write(distinctive()));
    ASSERT_TRUE(GnomeProxyStore::writeValues(
        {{{"http/port", 65535}, {"ftp/host", "ftp.example"}, {"ignore-hosts", PlistArray{}}}, {"mode", "socks/host"}}));
    EXPECT_EQ(gsettings(".http", "port"), "65535");
    EXPECT_EQ(gsettings(".ftp", "host"), "'ftp.example'");
    EXPECT_EQ(gsettings("", "ignore-hosts"), "@as []");
    EXPECT_EQ(gsettings("", "mode"), "'none'");
    EXPECT_EQ(gsettings(".socks", "host"), "''");
    EXPECT_EQ(gsettings(".socks", "port"), "1080");
    auto settings = distinctive();
    settings.mode = "none";
    settings.http.port = 65535;
    settings.socks.host = "";
    settings.ignoreHosts = {};
    EXPECT_EQ(GnomeProxyStore::read(), settings);
    auto expected = ProxyTranslation::toGnomeValues(distinctive());
    expected.erase("mode");
    expected.erase("socks/host");
    expected["http/port"] = 65535;
    expected["ftp/host"] = "ftp.example";
    expected["ignore-hosts"] = PlistArray{};
    EXPECT_EQ(GnomeProxyStore::readValues(), expected);

    ASSERT_TRUE(GnomeProxyStore::writeValues({{}, {"ignore-hosts"}}));
    EXPECT_EQ(gsettings("", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
    expected.erase("ignore-hosts");
    EXPECT_EQ(GnomeProxyStore::readValues(), expected);
}

// Defaults are all dconf gives when the user's database cannot be seen, and they are not what the
// user has: such a read fails.
TEST_F(GnomeProxyStoreTest, AReadThatCannotSeeTheUsersDatabaseFails) {
    ASSERT_TRUE(GnomeProxyStore::write(distinctive()));
    const std::filesystem::path config = g_get_user_config_dir();
    const auto aside = config.string() + ".aside";
    struct Case {
        const char* name;
        std::function<void()> hide;
        std::function<void()> show;
    } cases[] = {
        {"configuration folder gone, as in a home not mounted", [&] { std::filesystem::rename(config, aside); },
         [&] { std::filesystem::rename(aside, config); }},
        {"database folder that cannot be opened",
         [&] {
             std::filesystem::rename(config / "dconf", aside);
             files::writeAtomic(config / "dconf", toBytes("x"), 0600);
         },
         [&] {
             std::filesystem::remove(config / "dconf");
             std::filesystem::rename(aside, config / "dconf");
         }},
    };
    for (const auto& c : cases) {
        c.hide();
        EXPECT_EQ(GnomeProxyStore::readValues(), std::nullopt) << c.name;
        EXPECT_EQ(GnomeProxyStore::read(), std::nullopt) << c.name;
        c.show();
        EXPECT_EQ(GnomeProxyStore::readValues(), ProxyTranslation::toGnomeValues(distinctive())) << c.name;
        EXPECT_EQ(GnomeProxyStore::read(), distinctive()) << c.name;
    }
}

// dconf answers the write only once its database holds it: a database dconf cannot write is a
// refused write.
TEST_F(GnomeProxyStoreTest, AWriteThatDconfCannotStoreFails) {
    ASSERT_TRUE(GnomeProxyStore::write(distinctive()));
    const auto database = std::filesystem::path(g_get_user_config_dir()) / "dconf/user";
    ASSERT_TRUE(std::filesystem::exists(database));
    std::filesystem::remove(database);
    files::mkdir(database / "in-the-way", 0700, true);

    auto other = distinctive();
    other.mode = "none";
    EXPECT_FALSE(GnomeProxyStore::write(other));
    EXPECT_FALSE(GnomeProxyStore::writeValues({{{"http/port", 65535}}, {"mode"}}));
    EXPECT_TRUE(GnomeProxyStore::writeValues({})) << "nothing to change needs no database";
}

class KdeProxyStoreTest : public ::testing::Test {
protected:
    velora::testing::TempRoot folder;
    KdeProxyStore store{folder.path()};

    void writeFile(const std::string& text) { files::writeAtomic(store.file(), toBytes(text), 0644); }
    std::string fileText() {
        auto bytes = files::readAll(store.file(), 1 << 20);
        return std::string(bytes.begin(), bytes.end());
    }
};

struct KdeCase {
    const char* name;
    const char* group;
    DesktopProxySettings expected;
};

TEST_F(KdeProxyStoreTest, TheFilesProxyTypesAndAddressFormsAreRead) {
    const KdeCase cases[] = {
        {"manual, with the forms KDE writes and accepts",
         "ProxyType=1\nhttpProxy=http://10.0.0.1 3128\nhttpsProxy=10.0.0.2:8443\nsocksProxy=socks://[::1]:1080\n"
         "NoProxyFor=localhost, *.lan\n",
         {"manual", "", {"localhost", "*.lan"}, {"10.0.0.1", 3128}, {"10.0.0.2", 8443}, {"::1", 1080}}},
        {"a script address",
         "ProxyType=2\nProxy Config Script=http://pac/p.pac\n",
         {"auto", "http://pac/p.pac", {}, {}, {}, {}}},
        {"discovery keeps no address",
         "ProxyType=3\nProxy Config Script=http://pac/p.pac\n",
         {"auto", "", {}, {}, {}, {}}},
        {"none keeps what is set aside",
         "ProxyType=0\nhttpProxy=http://a 80\nProxy Config Script=http://pac/\n",
         {"none", "http://pac/", {}, {"a", 80}, {}, {}}},
        {"environment variables and no type read as none", "ProxyType=4\n", {"none", "", {}, {}, {}, {}}},
        {"the top port",
         "ProxyType=1\nhttpProxy=http://a 65535\nsocksProxy=b:65535\n",
         {"manual", "", {}, {"a", 65535}, {}, {"b", 65535}}},
    };
    for (const auto& c : cases) {
        writeFile(std::string("[General]\nhttpProxy=http://elsewhere 1\n\n[Proxy Settings]\n") + c.group);
        EXPECT_EQ(store.read(), c.expected) << c.name;
    }
    std::filesystem::remove(store.file());
    EXPECT_FALSE(store.present());
    EXPECT_EQ(store.read(), std::nullopt);
}

// Keys change where they stand: every other byte of the file stays, and the same change undone gives
// back the file the user had.
TEST_F(KdeProxyStoreTest, KeysChangeInPlaceAndTheFileComesBackByteForByte) {
    const std::string user =
        "[General]\nhttpProxy=keep me\n\n[Proxy Settings]\r\nAuthMode=0\r\nProxyType = 4 \r\n"
        "httpProxy=http_proxy\r\nReversedException=true\r\n\r\n[Other]\nx=y";
    writeFile(user);
    const StoreChange connect{{{"ProxyType", "1"},
                               {"httpProxy", "http://127.0.0.1 65535"},
                               {"socksProxy", "socks://127.0.0.1 65535"},
                               {"ReversedException", "false"}},
                              {}};
    ASSERT_TRUE(store.writeValues(connect));
    EXPECT_EQ(fileText(),
              "[General]\nhttpProxy=keep me\n\n[Proxy Settings]\r\nAuthMode=0\r\nProxyType = 1 \r\n"
              "httpProxy=http://127.0.0.1 65535\r\nReversedException=false\r\nsocksProxy=socks://127.0.0.1 65535\r\n"
              "\r\n[Other]\nx=y");
    EXPECT_EQ(files::lstat(store.file()).mode, 0644u);
    EXPECT_EQ(store.read(), (DesktopProxySettings{"manual", "", {}, {"127.0.0.1", 65535}, {}, {"127.0.0.1", 65535}}));

    ASSERT_TRUE(store.writeValues(
        {{{"ProxyType", "4"}, {"httpProxy", "http_proxy"}, {"ReversedException", "true"}}, {"socksProxy"}}));
    EXPECT_EQ(fileText(), user);
}

TEST_F(KdeProxyStoreTest, AGroupOrFileThatIsNotThereIsAdded) {
    writeFile("[General]\nx=y\n");
    ASSERT_TRUE(store.writeValues({{{"ProxyType", "2"}, {"Proxy Config Script", "http://pac/"}}, {"NoProxyFor"}}));
    EXPECT_EQ(fileText(), "[General]\nx=y\n\n[Proxy Settings]\nProxy Config Script=http://pac/\nProxyType=2\n");

    std::filesystem::remove(store.file());
    ASSERT_TRUE(store.writeValues({{{"ProxyType", "1"}}, {}}));
    EXPECT_EQ(fileText(), "[Proxy Settings]\nProxyType=1\n");
    EXPECT_EQ(files::lstat(store.file()).mode, 0600u);
}

// The switch adds the group where the file has none, and the restore takes it away again with what
// was set before it: the user's file comes back byte for byte. A group the user had stays.
TEST_F(KdeProxyStoreTest, AGroupTheSwitchAddedGoesAtTheRestoreAndTheFileComesBackByteForByte) {
    const char* files[] = {
        "",
        "[General]\nx=y\n",
        "[General]\nx=y",
        "[General]\nx=y\n\n",
        "[General]\r\nx=y\r\n",
        "[General]\nx=y\n \n",
        "[Proxy Settings]\n",
        "[General]\nx=y\n\n[Proxy Settings]\n\n[Other]\na=b\n",
    };
    for (const char* user : files) {
        SCOPED_TRACE(user);
        writeFile(user);
        auto before = store.readValues();
        ASSERT_TRUE(before.has_value());
        ASSERT_TRUE(store.writeValues(
            {{{KdeProxyStore::groupKey, true}, {"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 7890"}}, {}}));
        EXPECT_EQ(store.readValues()->at("ProxyType"), plist::PlistValue("1"));
        std::vector<std::string> reset = {"ProxyType", "httpProxy"};
        if (!before->contains(KdeProxyStore::groupKey)) reset.push_back(KdeProxyStore::groupKey);
        ASSERT_TRUE(store.writeValues({{}, reset}));
        EXPECT_EQ(fileText(), user);
    }

    // Something of the user's in the added group keeps it.
    writeFile("[General]\nx=y\n");
    ASSERT_TRUE(store.writeValues({{{KdeProxyStore::groupKey, true}, {"ProxyType", "1"}}, {}}));
    files::writeAtomic(store.file(), toBytes(fileText() + "AuthMode=0\n"), 0644);
    ASSERT_TRUE(store.writeValues({{}, {"ProxyType", KdeProxyStore::groupKey}}));
    EXPECT_EQ(fileText(), "[General]\nx=y\n\n[Proxy Settings]\nAuthMode=0\n");
}

// With the group in the file twice, KDE reads a key from its last line: that line alone is switched
// and put back.
TEST_F(KdeProxyStoreTest, WithTheGroupTwiceOnlyTheLineKdeReadsChanges) {
    const std::string user =
        "[Proxy Settings]\nProxyType = 1\nhttpProxy=http://first 1\n\n[General]\nx=y\n\n"
        "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://pac/\n";
    writeFile(user);
    auto before = store.readValues();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->at("ProxyType"), plist::PlistValue("2"));
    EXPECT_EQ(store.read(), (DesktopProxySettings{"auto", "http://pac/", {}, {"first", 1}, {}, {}}));

    ASSERT_TRUE(store.writeValues({{{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 7890"}}, {}}));
    EXPECT_EQ(fileText(),
              "[Proxy Settings]\nProxyType = 1\nhttpProxy=http://127.0.0.1 7890\n\n[General]\nx=y\n\n"
              "[Proxy Settings]\nProxyType=1\nProxy Config Script=http://pac/\n");
    ASSERT_TRUE(store.writeValues({{{"ProxyType", "2"}, {"httpProxy", "http://first 1"}}, {}}));
    EXPECT_EQ(fileText(), user);
}

// Bytes KDE never writes are carried as they are: what is read is what can be written back.
TEST_F(KdeProxyStoreTest, ValuesThatAreNotUtf8AreReadAndWrittenAsTheirBytes) {
    const std::string odd = "\xff\xfeproxy \x80:1";
    writeFile("[Proxy Settings]\nhttpProxy=" + odd +
              "\nNoProxyFor=a\xe9"
              "b\n");
    auto values = store.readValues();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->at("httpProxy"), plist::PlistValue(toBytes(odd)));
    ASSERT_TRUE(store.writeValues({{{"httpProxy", "x"}, {"NoProxyFor", ""}}, {}}));
    ASSERT_TRUE(store.writeValues({*values, {}}));
    EXPECT_EQ(fileText(), "[Proxy Settings]\nhttpProxy=" + odd +
                              "\nNoProxyFor=a\xe9"
                              "b\n");
}

// A value with a carriage return inside is the user's own: it is read and written as it is.
TEST_F(KdeProxyStoreTest, AValueWithACarriageReturnInsideComesBackAsItWas) {
    const std::string user = "[Proxy Settings]\nhttpProxy=http://a\rb 80\r\nNoProxyFor=\rlan\n";
    writeFile(user);
    auto values = store.readValues();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->at("httpProxy"), plist::PlistValue("http://a\rb 80"));
    ASSERT_TRUE(store.writeValues({{{"httpProxy", "http://127.0.0.1 7890"}, {"NoProxyFor", ""}}, {}}));
    values->erase(KdeProxyStore::groupKey);
    ASSERT_TRUE(store.writeValues({*values, {}}));
    EXPECT_EQ(fileText(), user);
}

TEST_F(KdeProxyStoreTest, ABadChangeWritesNothing) {
    writeFile("[Proxy Settings]\nProxyType=1\n");
    // Values a read could never give back: a line break, blanks at either end.
    const StoreChange bad[] = {
        {{{"Unknown", "1"}}, {}},
        {{{"ProxyType", "1\nhttpProxy=x"}}, {}},
        {{{"ProxyType", " 1"}}, {}},
        {{{"ProxyType", "1\r"}}, {}},
        {{{"ProxyType", 1}}, {}},
        {{{"ProxyType", "0"}}, {"Elsewhere"}},
        {{{KdeProxyStore::groupKey, "yes"}}, {}},
    };
    for (const auto& change : bad) {
        EXPECT_FALSE(store.writeValues(change));
        EXPECT_EQ(fileText(), "[Proxy Settings]\nProxyType=1\n");
    }
}

// A file that is not there is an empty store; a folder that cannot be opened is no answer at all.
TEST_F(KdeProxyStoreTest, AMissingFileReadsEmptyAndAFolderThatCannotBeOpenedFails) {
    EXPECT_EQ(store.readValues(), plist::PlistDict{});
    writeFile("[Proxy Settings]\nProxyType=1\n");
    EXPECT_EQ(store.readValues(), (plist::PlistDict{{"ProxyType", "1"}, {KdeProxyStore::groupKey, true}}));
    KdeProxyStore away(folder.path() / "not-mounted");
    EXPECT_EQ(away.readValues(), std::nullopt);
    KdeProxyStore notAFolder(store.file());
    EXPECT_EQ(notAFolder.readValues(), std::nullopt);
}

TEST_F(KdeProxyStoreTest, KioIsToldToReparseOnTheSessionBus) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/desktop-run";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    int seen = 0;
    guint id = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            ++*static_cast<int*>(data);
        },
        &seen, nullptr);
    ASSERT_TRUE(store.writeValues({{{"ProxyType", "0"}}, {}}));
    EXPECT_TRUE(velora::testing::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return seen == 1;
    }));
    g_dbus_connection_signal_unsubscribe(bus, id);
    g_object_unref(bus);
}

// Many users keep their dotfiles as links into a repository: the file is read and written where the
// link leads, and the link stays. A link that leads nowhere, or anything but a file, is no answer.
TEST_F(KdeProxyStoreTest, ALinkedFileIsReadAndWrittenThroughItsLink) {
    files::mkdir(folder.path() / "dotfiles", 0700);
    const auto target = folder.path() / "dotfiles/kioslaverc";
    files::writeAtomic(target, toBytes("[Proxy Settings]\nProxyType=0\n"), 0640);
    std::filesystem::create_symlink("dotfiles/kioslaverc", store.file());
    EXPECT_TRUE(store.present());
    EXPECT_EQ(store.readValues(), (plist::PlistDict{{"ProxyType", "0"}, {KdeProxyStore::groupKey, true}}));
    ASSERT_TRUE(store.writeValues({{{"ProxyType", "1"}}, {}}));
    EXPECT_TRUE(std::filesystem::is_symlink(store.file()));
    EXPECT_EQ(toString(files::readAll(target, 1 << 20)), "[Proxy Settings]\nProxyType=1\n");
    EXPECT_EQ(files::lstat(target).mode, 0640u);

    std::filesystem::remove(target);
    EXPECT_EQ(store.readValues(), std::nullopt);
    EXPECT_FALSE(store.writeValues({{{"ProxyType", "0"}}, {}}));
    EXPECT_FALSE(files::isPresent(target));
    std::filesystem::remove(store.file());
    files::mkdir(store.file(), 0700);
    EXPECT_EQ(store.readValues(), std::nullopt);
    EXPECT_FALSE(store.writeValues({{{"ProxyType", "0"}}, {}}));
}

// A FIFO no one writes to would hold an open for reading for ever, and a device reads as anything: at
// the file's name either is no answer, and is neither waited on nor read.
TEST_F(KdeProxyStoreTest, AFifoOrADeviceAtTheFilesNameIsNoAnswer) {
    ASSERT_EQ(::mkfifo(store.file().c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return store.readValues(); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // A writer lets the open end; anything else would wait as long.
        UniqueFd writer(::open(store.file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        read.wait();
        FAIL() << "the read waits on the FIFO";
    }
    EXPECT_EQ(read.get(), std::nullopt);
    EXPECT_FALSE(store.writeValues({{{"ProxyType", "1"}}, {}}));
    // Nodes of the null and zero devices of the test's own: a write that went wrong would replace
    // them, never the system's.
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes device nodes";
    for (const auto& [name, minor] : {std::pair{"null", 3}, std::pair{"zero", 5}}) {
        SCOPED_TRACE(name);
        const auto device = folder.path() / name;
        ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, minor)), 0);
        std::filesystem::remove(store.file());
        std::filesystem::create_symlink(device, store.file());
        EXPECT_EQ(store.readValues(), std::nullopt);
        EXPECT_FALSE(store.writeValues({{{"ProxyType", "1"}}, {}}));
        EXPECT_TRUE(std::filesystem::is_character_file(device));
    }
}

// What is written must read back whole: a change that would grow the file past 1 MiB writes nothing.
TEST_F(KdeProxyStoreTest, AChangeThatWouldGrowTheFilePastWhatAReadTakesWritesNothing) {
    const std::string group = "[Proxy Settings]\nProxyType=0\n";
    const std::string text = group + "#" + std::string(1024 * 1024 - group.size() - 2, 'x') + "\n";
    writeFile(text);
    ASSERT_EQ(store.readValues(), (plist::PlistDict{{"ProxyType", "0"}, {KdeProxyStore::groupKey, true}}));
    EXPECT_FALSE(store.writeValues({{{"httpProxy", "http://127.0.0.1 7890"}}, {}}));
    EXPECT_EQ(fileText(), text);
    // A change that keeps its size still fits.
    EXPECT_TRUE(store.writeValues({{{"ProxyType", "1"}}, {}}));
    EXPECT_EQ(store.readValues(), (plist::PlistDict{{"ProxyType", "1"}, {KdeProxyStore::groupKey, true}}));
}

// The client reads its own user's settings: KDE's in a KDE session with the file, else GNOME's.
TEST(EffectiveProxiesTest, TheDesktopInUseDecidesWhichSettingsAreRead) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/desktop-run";
    DesktopProxySettings gnome{"auto", "http://gnome/p.pac", {}, {}, {}, {}};
    DesktopProxySettings kde{"manual", "", {}, {"kde", 1}, {}, {}};
    ASSERT_TRUE(GnomeProxyStore::write(gnome));
    KdeProxyStore own = KdeProxyStore::ofCurrentUser();
    ASSERT_TRUE(own.writeValues({ProxyTranslation::toKdeValues(kde), {}}));
    struct Case {
        const char* desktop;
        bool kdeFile;
        DesktopProxySettings expected;
    } cases[] = {{"KDE", true, kde}, {"GNOME", true, gnome}, {"KDE", false, gnome}};
    for (const auto& c : cases) {
        ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        if (!c.kdeFile) std::filesystem::remove(own.file());
        EXPECT_EQ(EffectiveProxies::read(), ProxyTranslation::toProxies(c.expected)) << c.desktop;
    }
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
}

}  // namespace
}  // namespace velora::desktopproxy
