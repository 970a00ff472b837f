/*
 * Pins the registry of store kinds and the agreement between the fields of each kind. Lookup by
 * name has to give the same object as the accessor, and the keys a kind switches or forces have to
 * be ones its store accepts. Switched keys are looked up in the translation of default-built
 * settings, so they must be present there too.
 */
#include "platform/desktopproxy/ProxyStoreKind.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/desktopproxy/KdeProxyStore.h"

namespace velora::desktopproxy {
namespace {

TEST(ProxyStoreKindTest, EachKindIsFoundByItsNameAndNothingElse) {
    const struct {
        const char* name;
        const ProxyStoreKind* kind;
    } cases[] = {
        {"gnome", &ProxyStoreKind::gnome()},
        {"kde", &ProxyStoreKind::kde()},
        {"ETH", nullptr},
        {"", nullptr},
        {"GNOME", nullptr},
    };
    // Addresses are compared, so a copy of a kind with the right name would fail.
    for (const auto& c : cases) EXPECT_EQ(ProxyStoreKind::named(c.name), c.kind) << c.name;
    EXPECT_EQ(std::vector(ProxyStoreKind::all().begin(), ProxyStoreKind::all().end()),
              (std::vector{&ProxyStoreKind::gnome(), &ProxyStoreKind::kde()}));
}

// A key a switch writes that the store does not know is refused by the store; one its translation
// does not give cannot be switched.
TEST(ProxyStoreKindTest, WhatASwitchWritesAreKeysOfTheStoreThatItsTranslationGives) {
    for (const auto* kind : ProxyStoreKind::all()) {
        SCOPED_TRACE(std::string(kind->name));
        auto known = [&](const std::string& key) {
            return std::find(kind->keys.begin(), kind->keys.end(), key) != kind->keys.end() ||
                   (kind == &ProxyStoreKind::kde() && key == KdeProxyStore::groupKey);
        };
        const auto given = kind->valuesOf(DesktopProxySettings{});
        for (const auto& key : kind->switchedKeys) {
            EXPECT_TRUE(known(key)) << key;
            EXPECT_TRUE(given.contains(key)) << key;
        }
        // Forced values need only be known to the store; the translation need not give them.
        for (const auto& [key, value] : kind->forcedValues) EXPECT_TRUE(known(key)) << key;
    }
}

}  // namespace
}  // namespace velora::desktopproxy
