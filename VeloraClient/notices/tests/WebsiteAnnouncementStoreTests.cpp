/*
 * Exercises the store that holds one announcement with its base URL and source, in memory and in a
 * JSON cache file, and keeps read dates in user defaults. Each test builds a StoreFixture, whose
 * temporary root holds both files, and calls make() for a store over them. A second make() on the
 * same fixture plays a restart, since the new store is handed only the same cache path, defaults
 * and event recorder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "VeloraClient/notices/WebsiteAnnouncementStore.h"
#include "VeloraClient/notices/tests/AnnouncementFixtures.h"
#include "VeloraClient/notices/tests/RecordedEvents.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/Sha256.h"
#include "platform/defaults/UserDefaults.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using testing::announcement;
using Saved = WebsiteAnnouncementStore::Saved;

const std::string loginOrigin = "https://login.example/";
const std::string sourceS = "https://config.example/s.json";
const std::string sourceT = "https://other.example/s.json";
const std::string early = "2024-05-01 08:00:00";
const std::string middle = "2024-05-01 09:00:00";
const std::string late = "2024-05-02 09:00:00";

// root comes first because the initialisers of cache and defaults use its path. A store is handed
// a pointer to defaults, so it must not outlive its fixture.
struct StoreFixture {
    testing::TempRoot root;
    fs::path cache = root.path() / "Application Support" / "Tesmora" / "website-announcement.json";
    UserDefaults defaults{root.path() / "defaults.plist"};
    testing::RecordedEvents events;

    std::unique_ptr<WebsiteAnnouncementStore> make() {
        return std::make_unique<WebsiteAnnouncementStore>(
            WebsiteAnnouncementStore::Settings{.url = cache, .defaults = &defaults, .record = events.recorder()});
    }
    void writeCache(const std::string& text) {
        fs::create_directories(cache.parent_path());
        std::ofstream(cache, std::ios::binary) << text;
    }
    // A missing file gives an empty string, so a before-and-after comparison also works when
    // nothing was written.
    std::string cacheText() const {
        std::ifstream in(cache, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::string cacheOf(const std::string& baseURL, const std::string& source = sourceS) {
    return Saved(announcement(middle), baseURL, source).encode();
}

TEST(WebsiteAnnouncementStore, LoadsOnlyAnAcceptableCache) {
    // A base URL must be a bare http or https origin, with at most one slash after the host. A
    // path, a query or fragment even when empty, user info and an upper-case scheme are refused.
    // Saved encodes such URLs all the same, so the refusal happens on loading. The long content is
    // 262,145 bytes, one above 256 * 1024; the case after it lacks the source.
    struct Case {
        std::string text;
        bool loaded;
    } cases[] = {
        {cacheOf("https://h"), true},
        {cacheOf("https://h/"), true},
        {cacheOf("http://h:8080"), true},
        {cacheOf("https://h", sourceT), true},
        {cacheOf("https://h/x"), false},
        {cacheOf("https://h/?"), false},
        {cacheOf("https://h/#"), false},
        {cacheOf("https://u@h/"), false},
        {cacheOf("https://:p@h/"), false},
        {cacheOf("HTTPS://h/"), false},
        {cacheOf("ftp://h/"), false},
        {R"({"announcement":{"content":")" + std::string(262'145, 'a') + R"("},"baseURL":"https://h","source":"s"})",
         false},
        {R"({"announcement":{"content":"x"},"baseURL":"https://h"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        StoreFixture f;
        f.writeCache(c.text);
        EXPECT_EQ(f.make()->current().get().has_value(), c.loaded) << c.text.substr(0, 120);
    }
    StoreFixture missing;
    EXPECT_FALSE(missing.make()->current().get());
}

TEST(WebsiteAnnouncementStore, CacheIsReadUpToTwoMebibytes) {
    for (const auto& [extra, loaded] : {std::pair{0, true}, std::pair{1, false}}) {
        StoreFixture f;
        std::string text = cacheOf(loginOrigin);
        // JSON allows trailing spaces, so the padded text stays valid and its size alone decides:
        // extra 0 gives exactly maximumCacheBytes, extra 1 is one byte too many.
        text.append(WebsiteAnnouncementStore::maximumCacheBytes - text.size() + extra, ' ');
        f.writeCache(text);
        EXPECT_EQ(f.make()->current().get().has_value(), loaded) << extra;
    }
}

TEST(WebsiteAnnouncementStore, AcceptsNewerOrOtherSourcesAndWritesTheCacheForEach) {
    using Held = std::optional<std::pair<std::string, std::optional<std::string>>>;  // source, date
    using New = std::pair<std::string, std::optional<std::string>>;
    // Dates count only within one source and only when the held announcement has one: held middle
    // refuses early and undated, but takes middle again and late. Another source, or an undated
    // held announcement, lets the incoming one through whatever its date.
    struct Case {
        Held held;
        New incoming;
        bool accepted;
    } cases[] = {
        {std::nullopt, {sourceS, std::nullopt}, true},
        {std::nullopt, {sourceS, early}, true},
        {{{sourceS, middle}}, {sourceS, std::nullopt}, false},
        {{{sourceS, middle}}, {sourceS, early}, false},
        {{{sourceS, middle}}, {sourceS, middle}, true},
        {{{sourceS, middle}}, {sourceS, late}, true},
        {{{sourceS, middle}}, {sourceT, early}, true},
        {{{sourceS, middle}}, {sourceT, std::nullopt}, true},
        {{{sourceS, std::nullopt}}, {sourceS, std::nullopt}, true},
        {{{sourceS, std::nullopt}}, {sourceS, early}, true},
        {{{sourceT, middle}}, {sourceS, early}, true},
    };
    for (const auto& c : cases) {
        StoreFixture f;
        auto store = f.make();
        if (c.held) {
            ASSERT_TRUE(store->accept(announcement(c.held->second, "held"), loginOrigin, c.held->first));
        }
        const std::string before = f.cacheText();
        const auto result = store->accept(announcement(c.incoming.second, "new"), loginOrigin, c.incoming.first);
        EXPECT_EQ(result.has_value(), c.accepted) << c.incoming.first << " " << c.incoming.second.value_or("undated");
        if (c.accepted) {
            EXPECT_EQ(store->current().get(), result);
            EXPECT_EQ(Saved::decode(f.cacheText()), *result);
        } else {
            // Both refused rows have something held, which the dereference of current() relies on.
            EXPECT_EQ(store->current().get()->announcement().content(), c.held ? "held" : "");
            EXPECT_EQ(f.cacheText(), before);
        }
    }
    StoreFixture f;
    auto store = f.make();
    // A bad base URL is refused even by an empty store and leaves no trace in memory, on disk or
    // in the events.
    for (const char* bad : {"https://h/x", "https://h/?q", "HTTPS://h", "https://u@h"}) {
        EXPECT_FALSE(store->accept(announcement(late), bad, sourceS)) << bad;
    }
    EXPECT_FALSE(store->current().get());
    EXPECT_FALSE(fs::exists(f.cache));
    EXPECT_TRUE(f.events.events().empty());
}

TEST(WebsiteAnnouncementStore, AcceptedAnnouncementIsBackAfterARestartWithTheDefaultMode) {
    StoreFixture f;
    // The umask belongs to the whole process: with 022, a file asked for with 0666 becomes 0644.
    // It is fixed for the write and put back before the first assertion, so a failing ASSERT
    // cannot leave it changed for later tests.
    const mode_t previous = ::umask(022);
    const auto saved = f.make()->accept(announcement(middle), loginOrigin, sourceS);
    ::umask(previous);
    ASSERT_TRUE(saved);
    EXPECT_EQ(f.make()->current().get(), saved);
    struct stat info {};
    ASSERT_EQ(::stat(f.cache.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(f.cache.parent_path().c_str(), &info), 0);
    // A folder made with the usual 0777 would come out as 0755 under this umask, so 0700 has to
    // come from the store.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(WebsiteAnnouncementStore, ReadStateGrowsPerSource) {
    StoreFixture f;
    auto store = f.make();
    // None of these is accepted by the store: isUnread and markRead work on the value they are
    // given, not on the current announcement.
    const Saved first(announcement(middle), loginOrigin, sourceS);
    const Saved same(announcement(middle, "other text"), loginOrigin, sourceS);
    const Saved later(announcement(late), loginOrigin, sourceS);
    const Saved earlier(announcement(early), loginOrigin, sourceS);
    const Saved undated(announcement(std::nullopt), loginOrigin, sourceS);
    const Saved otherCase(announcement(middle), loginOrigin, "https://CONFIG.example/s.json");

    EXPECT_TRUE(store->isUnread(first));
    // An undated announcement does not count as unread, and marking it read records nothing that
    // would hide a dated one.
    EXPECT_FALSE(store->isUnread(undated));
    store->markRead(undated);
    EXPECT_TRUE(store->isUnread(first));
    store->markRead(first);
    EXPECT_FALSE(store->isUnread(first));
    // Only source and date matter; changed text under the same date stays read.
    EXPECT_FALSE(store->isUnread(same));
    EXPECT_TRUE(store->isUnread(later));
    EXPECT_TRUE(store->isUnread(otherCase));
    store->markRead(later);
    // The stored date only moves forward: marking early after late leaves late read.
    store->markRead(earlier);
    EXPECT_FALSE(store->isUnread(later));
    EXPECT_TRUE(f.make()->isUnread(otherCase));
    EXPECT_FALSE(f.make()->isUnread(later));

    // The key hashes the exact source text, so a host in other letter case counts as another
    // source with its own read date.
    const std::string key =
        "websiteAnnouncementReadDate.v1." + crypto::hexEncodeLower(crypto::sha256(toBytes(sourceS)));
    EXPECT_EQ(f.defaults.real(key),
              static_cast<double>(later.announcement().publicationDate()->time_since_epoch().count()));
    EXPECT_EQ(store->identity(first), store->identity(same));
    // The date text is read as UTC: 2024-05-01 09:00:00 is 1714554000 seconds after the epoch.
    // Without a date, -1.0 takes that place.
    EXPECT_EQ(store->identity(first), key + ":1714554000.0");
    EXPECT_EQ(store->identity(undated), key + ":-1.0");
    EXPECT_NE(store->identity(first), store->identity(otherCase));
}

TEST(WebsiteAnnouncementStore, AFailedWriteIsLoggedOnceAndTheAnnouncementStillServes) {
    StoreFixture f;
    fs::create_directories(f.cache.parent_path().parent_path());
    // A regular file sits where the cache's folder belongs, so nothing can be created beneath it
    // and the system reports ENOTDIR.
    std::ofstream(f.cache.parent_path()) << "a file where the folder belongs";
    auto store = f.make();
    const auto saved = store->accept(announcement(middle), loginOrigin, sourceS);
    ASSERT_TRUE(saved);
    EXPECT_EQ(store->current().get(), saved);
    ASSERT_EQ(f.events.events().size(), 1u);
    EXPECT_EQ(f.events.events()[0].first, "websiteAnnouncement.cacheFailed");
    EXPECT_EQ(f.events.events()[0].second.size(), 1u);
    EXPECT_TRUE(f.events.events()[0].second.at("error").ends_with(":" + std::to_string(ENOTDIR)));
    EXPECT_FALSE(f.make()->current().get());
}

TEST(WebsiteAnnouncementStore, ObserversHearOfTheNewAnnouncementBeforeItIsInPlace) {
    StoreFixture f;
    auto store = f.make();
    std::optional<Saved> seenInStore, announced;
    // The callback runs before the store's value changes, so it must use its argument: reading the
    // store inside it still gives the old value, here none.
    auto subscription = store->current().subscribe([&](const std::optional<Saved>& next) {
        announced = next;
        seenInStore = store->current().get();
    });
    const auto saved = store->accept(announcement(middle), loginOrigin, sourceS);
    EXPECT_EQ(announced, saved);
    EXPECT_EQ(seenInStore, std::nullopt);
}

}  // namespace
}  // namespace velora
