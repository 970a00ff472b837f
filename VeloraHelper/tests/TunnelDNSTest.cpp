#include "VeloraHelper/TunnelDNS.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "platform/sysconfig/DynamicStore.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/HoldingChild.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using plist::PlistArray;
using plist::PlistDict;
using plist::PlistValue;

class TunnelDNSTest : public ::testing::Test {
protected:
    velora::testing::TempRoot root;
    sysconfig::DynamicStore store{root.path()};

    std::size_t sessionFiles() {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(store.sessionFolder())) {
            (void)entry;
            ++count;
        }
        return count;
    }
};

TEST_F(TunnelDNSTest, TheEntryHoldsTheFourValuesTheSelfCheckExpects) {
    PlistDict expected{{"ServerAddresses", PlistArray{"172.29.239.2"}},
                       {"SupplementalMatchDomains", PlistArray{""}},
                       {"SupplementalMatchOrders", PlistArray{1}},
                       {"SearchOrder", 1}};
    TunnelDNS dns(root.path());
    dns.install();
    EXPECT_TRUE(dns.published());
    EXPECT_EQ(std::string(TunnelDNS::key), "State:/Network/Service/com.tesmora.mac.vpnhelper/DNS");

    // Read from another process of another user, as the application's self-check does.
    auto reader = velora::testing::runAsUser(4242, 4242, [&] {
        auto value = sysconfig::DynamicStore(root.path()).copyValue(TunnelDNS::key);
        if (!value) return 2;
        const auto* dict = value->as<PlistDict>();
        if (dict == nullptr || dict->size() != 4 || PlistValue(*dict) != PlistValue(expected)) return 3;
        // Integers stay integers: 1 is not stored as true.
        if (!dict->at("SearchOrder").is<std::int64_t>()) return 4;
        return 0;
    });
    EXPECT_TRUE(reader.succeeded()) << reader.exitCode.value_or(-1);

    dns.remove();
    EXPECT_FALSE(dns.published());
    EXPECT_EQ(store.copyValue(TunnelDNS::key), std::nullopt);
}

TEST_F(TunnelDNSTest, InstallingTwiceLeavesOneEntryAndOneSession) {
    TunnelDNS dns(root.path());
    dns.install();
    dns.install();
    EXPECT_EQ(store.copyValue(TunnelDNS::key), TunnelDNS::value());
    EXPECT_EQ(sessionFiles(), 1u);
    dns.remove();
    EXPECT_EQ(sessionFiles(), 0u);
}

TEST_F(TunnelDNSTest, RemoveWithoutInstallDoesNothing) {
    TunnelDNS dns(root.path());
    dns.remove();
    EXPECT_FALSE(dns.published());
    EXPECT_EQ(store.copyValue(TunnelDNS::key), std::nullopt);
}

TEST_F(TunnelDNSTest, AnEntryThatCannotBeWrittenLeavesNothingPublished) {
    files::mkdir(root.path() / "private/var", 0755, true);
    files::writeAtomic(root.path() / "private/var/run", toBytes("in the way"), 0644);
    TunnelDNS dns(root.path());
    EXPECT_THROW(dns.install(), TunnelDNS::Failure);
    EXPECT_FALSE(dns.published());

    // The session opens, but its key cannot be written.
    velora::testing::TempRoot second;
    sysconfig::DynamicStore secondStore(second.path());
    TunnelDNS other(second.path());
    other.install();
    other.remove();
    files::chmod(secondStore.sessionFolder(), 0555);
    auto attempt = velora::testing::runAsUser(4242, 4242, [&] {
        TunnelDNS asUser(second.path());
        try {
            asUser.install();
        } catch (const TunnelDNS::Failure&) {
            return asUser.published() ? 3 : 0;
        }
        return 2;
    });
    EXPECT_TRUE(attempt.succeeded()) << attempt.exitCode.value_or(-1);
    EXPECT_EQ(secondStore.copyValue(TunnelDNS::key), std::nullopt);
}

TEST_F(TunnelDNSTest, TheEntryDisappearsWhenTheHelperIsKilled) {
    std::optional<TunnelDNS> held;  // the child's copy keeps the entry
    velora::testing::HoldingChild helper(0, 0, [&] {
        held.emplace(root.path());
        held->install();
        return held->published();
    });

    EXPECT_EQ(store.copyValue(TunnelDNS::key), TunnelDNS::value());
    helper.process().signal(SIGKILL);
    EXPECT_EQ(helper.process().wait().signal, SIGKILL);
    EXPECT_EQ(store.copyValue(TunnelDNS::key), std::nullopt);
}

}  // namespace
}  // namespace velora
