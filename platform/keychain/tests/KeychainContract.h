/*
 * Runs one scenario against whichever keychain it is given, so the fake and the real one are held
 * to the same answers. The steps build on each other: the two items must not exist at the start,
 * and both are removed by the end. Failed expectations do not stop the run.
 */
#pragma once

#include <gtest/gtest.h>

#include "platform/keychain/Keychain.h"

namespace velora::testing {

// What every keychain does, fake or real: statuses, duplicates, updates in place, separate items.
inline void checkKeychainContract(Keychain& keychain) {
    using namespace KeychainStatus;
    // The zero byte would cut the value short if it were handled as a C string, and 0xFF is not
    // valid UTF-8, so the value must travel as raw bytes.
    const Bytes first = {'o', 'n', 'e', 0, 0xFF};
    const Bytes second = toBytes("two");

    EXPECT_EQ(keychain.copy("svc.contract", "acct").status, itemNotFound);
    // An update must not create the item: the remove that follows still finds nothing.
    EXPECT_EQ(keychain.update("svc.contract", "acct", first), itemNotFound);
    EXPECT_EQ(keychain.remove("svc.contract", "acct"), itemNotFound);

    EXPECT_EQ(keychain.add("svc.contract", "acct", "Label", first), success);
    auto copied = keychain.copy("svc.contract", "acct");
    EXPECT_EQ(copied.status, success);
    EXPECT_EQ(copied.data, first);

    // Label and value both differ from the stored ones, so an add that overwrote would show in the
    // next copy.
    EXPECT_EQ(keychain.add("svc.contract", "acct", "Other label", second), duplicateItem);
    EXPECT_EQ(keychain.copy("svc.contract", "acct").data, first);

    EXPECT_EQ(keychain.update("svc.contract", "acct", second), success);
    EXPECT_EQ(keychain.copy("svc.contract", "acct").data, second);
    EXPECT_EQ(keychain.update("svc.contract", "acct", Bytes{}), success);
    // An empty value is still a value: the data must be present with zero bytes, and nullopt would
    // fail here.
    EXPECT_EQ(keychain.copy("svc.contract", "acct").data, Bytes{});

    // Service and account together name an item.
    EXPECT_EQ(keychain.copy("svc.contract", "other").status, itemNotFound);
    // The longer service name begins with the stored one, so matching by prefix would fail here.
    EXPECT_EQ(keychain.copy("svc.contract.other", "acct").status, itemNotFound);
    EXPECT_EQ(keychain.add("svc.contract", "other", "Label", second), success);
    // Removed while the first item exists. The next remove succeeds only if this one left that
    // item alone.
    EXPECT_EQ(keychain.remove("svc.contract", "other"), success);

    EXPECT_EQ(keychain.remove("svc.contract", "acct"), success);
    EXPECT_EQ(keychain.copy("svc.contract", "acct").status, itemNotFound);
    EXPECT_EQ(keychain.remove("svc.contract", "acct"), itemNotFound);
}

}  // namespace velora::testing
