/*
 * Tests the store that holds the current domain configuration, from the starting choice between
 * cache and built-in document to the commit of a downloaded one. Time is virtual, and each
 * download waits in a list until the test answers it, so replies can arrive in whatever order a
 * case needs. A load is started first, which runs it as far as its download, and is then answered
 * by its index in that list. The cases check what is left in memory, in the cache file, in the
 * preferences and in the event log, and that a failed or overtaken load leaves the configuration
 * in force.
 */
#include "VeloraClient/configuration-documents/DomainConfigurationStore.h"

#include <deque>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "VeloraClient/configuration-documents/tests/StoreTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/Files.h"
#include "platform/http/TransportError.h"
#include "runtime/ManualExecutor.h"
#include "runtime/ReplyBox.h"
#include "runtime/TaskHandle.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using Case = DomainConfigurationStore::SourceError::Case;
using Store = DomainConfigurationStore;

std::string documentNamed(const std::string& name, int origins = 1) {
    std::string list;
    for (int i = 0; i < origins; ++i)
        list += (i ? ",{" : "{") + std::string("name:'") + name + "',url:'https://" + name + ".example'}";
    return "{oU:[" + list + "],sU:'https://s.example',jU:'https://j.example'}";
}

// The name refers to the default status only. Cases also pass 302 or 500, or clear isHTTP
// afterwards, to build replies the store has to refuse.
DocumentReply ok(const std::string& body, long status = 200) {
    return DocumentReply{.isHTTP = true, .status = status, .body = toBytes(body), .bytesReceived = body.size()};
}

std::string message(Case which) {
    return *Store::SourceError(which).errorDescription();
}

// A store on virtual time whose downloads the test answers one by one.
class DomainConfigurationStoreTest : public ::testing::Test {
public:
    // Every test begins with a store made before any cache or setting exists. A test that prepares
    // those calls makeStore() again, because they are read at construction.
    void SetUp() override { makeStore(); }
    // Downloads still waiting end, so no task outlives the test.
    void TearDown() override {
        for (const auto& box : pending) box.fail(http::TransportError(http::URLErrorCode::cancelled, "end"));
        executor.runUntilIdle();
    }

    void makeStore() {
        Store::Settings settings;
        settings.cacheURL = cacheFile;
        settings.defaults = &defaults;
        settings.record = events.recorder();
        // Durations come from the executor's virtual clock, so a test can expect an exact number
        // of milliseconds.
        settings.uptime = [this] { return executor.uptime(); };
        // Records the address and parks the load on a reply box. The copy in pending refers to the
        // same reply as the one awaited here, so finishing it resumes this coroutine. Both lists
        // grow together, so one index names a request and its box.
        settings.download = [this](std::string url) -> Task<DocumentReply> {
            requested.push_back(url);
            ReplyBox<DocumentReply> box;
            pending.push_back(box);
            co_return co_await box;
        };
        store = Store::make(std::move(settings));
    }

    // Starts a load as a task; its result lands in the returned slot.
    std::shared_ptr<std::optional<bool>> start(std::function<Task<bool>()> load) {
        // The slot is shared by the caller and the task, so it stays valid whichever is finished
        // with it first. While the load is running the optional is empty, which lets a test tell
        // "not finished" from false.
        auto result = std::make_shared<std::optional<bool>>();
        spawn(executor, [load, result]() -> Task<void> { *result = co_await load(); });
        // Runs the load up to its download, so its entry is already in requested and pending when
        // this returns.
        executor.runUntilIdle();
        return result;
    }
    std::shared_ptr<std::optional<bool>> refresh() {
        // The captured pointer keeps this store alive during the load, even if makeStore()
        // replaces the fixture's one.
        return start([s = store] { return s->refresh(); });
    }
    std::shared_ptr<std::optional<bool>> update(std::string address) {
        return start([s = store, address] { return s->updateSource(address); });
    }
    void answer(std::size_t index, DocumentReply reply) {
        // at() throws for an index without a request, so a load that never asked for its download
        // shows up as a test failure instead of undefined behaviour.
        pending.at(index).finish(std::move(reply));
        executor.runUntilIdle();
    }
    // Ends the download with an exception instead of a reply, as a broken connection would.
    template <class E>
    void failWith(std::size_t index, E error) {
        pending.at(index).fail(std::move(error));
        executor.runUntilIdle();
    }

    testing::TempRoot root;
    // The folders above the file do not exist at first. Tests that need an existing cache create
    // them, and the others leave that to the store.
    std::filesystem::path cacheFile = root.path() / "Support/Tesmora/domain-config.json";
    UserDefaults defaults{root.path() / "defaults.plist"};
    testing::RecordedEvents events;
    ManualExecutor executor;
    std::vector<std::string> requested;
    std::vector<ReplyBox<DocumentReply>> pending;
    std::shared_ptr<Store> store;
};

// A path ending in .json, in either case, is kept as it is, along with its query. Other paths are
// taken as folders: trailing slashes are dropped and /s.json is added, so /cfg/// becomes
// /cfg/s.json. A slash after a.json makes that a folder too. Blank text selects the built-in
// address.
TEST(DomainConfigurationSource, ValidatedAddresses) {
    const std::string builtIn = Store::remoteURL();
    const struct {
        const char* text;
        std::optional<std::string> expected;  // nullopt: invalidURL
    } cases[] = {
        {"", builtIn},
        {" \n\t ", builtIn},
        {"https://cfg.example", "https://cfg.example/s.json"},
        {"HTTPS://cfg.example/a/Config.JSON", "HTTPS://cfg.example/a/Config.JSON"},
        {"https://cfg.example/cfg///", "https://cfg.example/cfg/s.json"},
        {"https://cfg.example/a.json/", "https://cfg.example/a.json/s.json"},
        {"https://cfg.example/c.json?v=1&x=%20", "https://cfg.example/c.json?v=1&x=%20"},
        {"  https://cfg.example:8443/folder/ ", "https://cfg.example:8443/folder/s.json"},
        {"https://cfg.example/folder", "https://cfg.example/folder/s.json"},
        {"http://cfg.example/s.json", std::nullopt},
        {"cfg.example/s.json", std::nullopt},
        {"https:///s.json", std::nullopt},
        {"https://@cfg.example/s.json", std::nullopt},
        {"https://u:p@cfg.example/s.json", std::nullopt},
        {"https://cfg.example/s.json#top", std::nullopt},
        {"https://cfg example/s.json", std::nullopt},
    };
    for (const auto& c : cases) {
        // Both outcomes are covered: a returned address never equals nullopt, so a bad address
        // that is accepted fails the comparison, and a good one that is refused fails in the
        // handler.
        try {
            EXPECT_EQ(Store::validatedSourceURL(c.text), c.expected) << c.text;
        } catch (const Store::SourceError& error) {
            EXPECT_FALSE(c.expected) << c.text;
            EXPECT_EQ(error.which(), Case::invalidURL);
        }
    }
}

TEST_F(DomainConfigurationStoreTest, StartsFromTheBuiltInDocumentAndAddressWithoutCacheOrSetting) {
    EXPECT_EQ(store->current().get(), DomainConfiguration::bootstrap());
    EXPECT_EQ(store->sourceURL().get(), Store::remoteURL());
    EXPECT_EQ(store->lastUpdateErrorMessage(), "");
    EXPECT_TRUE(events.events.empty());
}

TEST_F(DomainConfigurationStoreTest, ConstructionUsesAValidCacheAndStoredSourceAndIgnoresBadOnes) {
    files::mkdir(cacheFile.parent_path(), 0700, true);
    files::writeAtomic(cacheFile, toBytes(documentNamed("cached")), 0600);
    defaults.set(Store::sourcePreferenceKey, "https://cfg.example/folder");
    makeStore();
    EXPECT_EQ(store->current().get().loginDomains().front().name, "cached");
    EXPECT_EQ(store->sourceURL().get(), "https://cfg.example/folder/s.json");
    // Only the address in memory is completed with /s.json. The saved setting keeps the text it
    // had.
    EXPECT_EQ(defaults.string(Store::sourcePreferenceKey), "https://cfg.example/folder");

    files::writeAtomic(cacheFile, toBytes("{oU: []}"), 0600);
    defaults.set(Store::sourcePreferenceKey, "http://insecure.example");
    makeStore();
    EXPECT_EQ(store->current().get(), DomainConfiguration::bootstrap());
    EXPECT_EQ(store->sourceURL().get(), Store::remoteURL());
    // Bad stored values are ignored but not repaired or removed, and the same holds for the cache
    // file checked next.
    EXPECT_EQ(defaults.string(Store::sourcePreferenceKey), "http://insecure.example");
    EXPECT_EQ(toString(files::readAll(cacheFile, 1 << 20)), "{oU: []}");
}

TEST_F(DomainConfigurationStoreTest, CacheThatIsALinkOrAFifoIsNotRead) {
    files::mkdir(cacheFile.parent_path(), 0700, true);
    const auto target = root.path() / "elsewhere.json";
    // The link's target is a valid document, so getting the built-in one proves that the link was
    // not followed, and not merely that decoding failed.
    files::writeAtomic(target, toBytes(documentNamed("linked")), 0600);
    std::filesystem::create_symlink(target, cacheFile);
    makeStore();
    EXPECT_EQ(store->current().get(), DomainConfiguration::bootstrap());
    std::filesystem::remove(cacheFile);
    ASSERT_EQ(::mkfifo(cacheFile.c_str(), 0600), 0);
    makeStore();  // would block forever on a FIFO opened for reading
    EXPECT_EQ(store->current().get(), DomainConfiguration::bootstrap());
}

TEST_F(DomainConfigurationStoreTest, RefreshCommitsADecodedDocumentAfterCachingIt) {
    // Moves the clock off zero, so the duration checked below has to be a difference and cannot be
    // the plain uptime.
    executor.advance(std::chrono::seconds(1));
    const auto result = refresh();
    ASSERT_EQ(requested, std::vector<std::string>{Store::remoteURL()});
    // Time passes only while the download is waiting, so this is exactly the duration the response
    // event must report.
    executor.advance(std::chrono::milliseconds(1234));
    const std::string body = documentNamed("fresh", 3);
    answer(0, ok(body));
    EXPECT_EQ(*result, true);
    EXPECT_EQ(store->current().get().loginDomains().front().name, "fresh");
    EXPECT_EQ(toString(files::readAll(cacheFile, 1 << 20)), body);
    EXPECT_EQ(files::lstat(cacheFile).mode, 0600u);
    // The store made this folder itself, and neither the folder nor the file may be open to other
    // users.
    EXPECT_EQ(files::lstat(cacheFile.parent_path()).mode, 0700u);
    EXPECT_EQ(store->sourceURL().get(), Store::remoteURL());
    // Compares the complete list, so an additional event or a different order fails as well.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config.request", "config.response", "config.committed"}));
    EXPECT_EQ(events.field("config.request", "manual"), "false");
    EXPECT_EQ(events.field("config.response", "http"), "200");
    EXPECT_EQ(events.field("config.response", "ms"), "1234");
    EXPECT_EQ(events.field("config.response", "bytes"), std::to_string(body.size()));
    EXPECT_EQ(events.field("config.committed", "loginDomains"), "3");
    EXPECT_EQ(events.field("config.committed", "endpoint"), DiagnosticLog::endpoint(Store::remoteURL()));
}

TEST_F(DomainConfigurationStoreTest, BadRepliesChangeNothingAndSayWhy) {
    files::mkdir(cacheFile.parent_path(), 0700, true);
    files::writeAtomic(cacheFile, toBytes(documentNamed("kept")), 0600);
    // Makes a store that has read the cache just written. "kept" is then both in memory and on
    // disk, and each failure below has to leave both alone.
    makeStore();
    const struct {
        const char* name;
        // Takes the index of the waiting download, since a case may either answer it or make it
        // fail.
        std::function<void(DomainConfigurationStoreTest&, std::size_t)> reply;
        std::string error;
        Case shown;
    } cases[] = {
        {"redirect", [](auto& t, std::size_t i) { t.answer(i, ok("", 302)); },
         "VeloraClient.DomainConfigurationStore.SourceError:3", Case::downloadFailed},
        {"server error", [](auto& t, std::size_t i) { t.answer(i, ok(documentNamed("x"), 500)); },
         "VeloraClient.DomainConfigurationStore.SourceError:3", Case::downloadFailed},
        {"not HTTP",
         [](auto& t, std::size_t i) {
             auto reply = ok(documentNamed("x"));
             reply.isHTTP = false;
             t.answer(i, reply);
         },
         "VeloraClient.DomainConfigurationStore.SourceError:3", Case::downloadFailed},
        {"invalid document", [](auto& t, std::size_t i) { t.answer(i, ok("{oU: []}")); },
         "VeloraClient.DomainConfigurationStore.SourceError:2", Case::invalidConfiguration},
        {"truncated document", [](auto& t, std::size_t i) { t.answer(i, ok("{oU: ['https://a.exa")); },
         "VeloraClient.DomainConfigurationStore.SourceError:2", Case::invalidConfiguration},
        {"transport error",
         [](auto& t, std::size_t i) {
             t.failWith(i, http::TransportError(http::URLErrorCode::cannotConnectToHost, "refused"));
         },
         "NSURLErrorDomain:-1004", Case::downloadFailed},
    };
    for (const auto& c : cases) {
        // Without this, the error field could come from an earlier round.
        events.events.clear();
        const auto result = refresh();
        // The refresh above has just added its box, so the last entry belongs to this round.
        c.reply(*this, pending.size() - 1);
        EXPECT_EQ(*result, false) << c.name;
        EXPECT_EQ(events.field("config.failed", "error"), c.error) << c.name;
        // The log and the message may differ: a refused connection is logged with its transport
        // code but shown as a failed download.
        EXPECT_EQ(store->lastUpdateErrorMessage(), message(c.shown)) << c.name;
        EXPECT_EQ(store->current().get().loginDomains().front().name, "kept") << c.name;
        EXPECT_EQ(toString(files::readAll(cacheFile, 1 << 20)), documentNamed("kept")) << c.name;
    }
    EXPECT_EQ(store->sourceURL().get(), Store::remoteURL());
}

TEST_F(DomainConfigurationStoreTest, ACacheThatCannotBeWrittenKeepsEverythingInForce) {
    // A regular file now has the name of the cache's parent folder, so the folders cannot be
    // created and the write must fail.
    std::ofstream(root.path() / "Support") << "a file where the folder should be";
    const auto result = update("https://cfg.example/new.json");
    answer(0, ok(documentNamed("unsaved")));
    EXPECT_EQ(*result, false);
    EXPECT_EQ(events.field("config.failed", "error"), "VeloraClient.DomainConfigurationStore.SourceError:4");
    EXPECT_EQ(store->lastUpdateErrorMessage(), message(Case::cacheFailed));
    // The document itself was good, so this shows that the cache is written before anything is
    // adopted. The new address is not taken over or saved either.
    EXPECT_EQ(store->current().get(), DomainConfiguration::bootstrap());
    EXPECT_EQ(store->sourceURL().get(), Store::remoteURL());
    EXPECT_FALSE(defaults.string(Store::sourcePreferenceKey));
}

TEST_F(DomainConfigurationStoreTest, UpdateSourceSavesTheAddressBeforeTheDocumentChanges) {
    std::vector<std::string> order;
    // The exact list expected below also shows that subscribing alone does not call the observer
    // with the value already held.
    auto sourceSeen = store->sourceURL().subscribe([&](const std::string& url) { order.push_back("source " + url); });
    auto currentSeen = store->current().subscribe([&](const DomainConfiguration&) { order.push_back("current"); });
    const auto result = update("  https://cfg.example/custom/ ");
    ASSERT_EQ(requested.back(), "https://cfg.example/custom/s.json");
    EXPECT_EQ(events.field("config.request", "manual"), "true");
    answer(0, ok(documentNamed("custom")));
    EXPECT_EQ(*result, true);
    // Whoever reacts to the new document already sees the address it came from.
    EXPECT_EQ(order, (std::vector<std::string>{"source https://cfg.example/custom/s.json", "current"}));
    EXPECT_EQ(defaults.string(Store::sourcePreferenceKey), "https://cfg.example/custom/s.json");

    // Back to the built-in address: the setting is removed.
    const auto back = update("");
    answer(1, ok(documentNamed("builtin")));
    EXPECT_EQ(*back, true);
    EXPECT_EQ(store->sourceURL().get(), Store::remoteURL());
    EXPECT_FALSE(defaults.string(Store::sourcePreferenceKey));
}

TEST_F(DomainConfigurationStoreTest, AnInvalidAddressThrowsBeforeAnythingHappens) {
    bool threw = false;
    // The exception has to be caught inside the coroutine, where co_await rethrows it. Unlike a
    // failed download, a bad address is not reported as false.
    spawn(executor, [&]() -> Task<void> {
        try {
            co_await store->updateSource("http://cfg.example");
        } catch (const Store::SourceError& error) {
            threw = error.which() == Case::invalidURL;
        }
    });
    executor.runUntilIdle();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(requested.empty());
    // The address is checked before the first event is recorded, so not even a request appears in
    // the log.
    EXPECT_TRUE(events.events.empty());
}

TEST_F(DomainConfigurationStoreTest, TheNewestLoadWinsWhicheverFinishesFirst) {
    for (const bool olderFinishesFirst : {false, true}) {
        SCOPED_TRACE(olderFinishesFirst ? "older first" : "older last");
        events.events.clear();
        // Boxes from the previous round stay in the list, so the pair has indexes 0 and 1 in the
        // first round and 2 and 3 in the second.
        const std::size_t older = pending.size();
        const auto first = refresh();
        const auto second = update("https://cfg.example/b.json");
        // The older reply arrives while the newer load is still waiting. It must be dropped all
        // the same, because starting a newer load is what overtakes it, not finishing one.
        if (olderFinishesFirst) answer(older, ok(documentNamed("older")));
        answer(older + 1, ok(documentNamed("newer")));
        if (!olderFinishesFirst) answer(older, ok(documentNamed("older")));
        EXPECT_EQ(*first, false);
        EXPECT_EQ(*second, true);
        EXPECT_EQ(store->current().get().loginDomains().front().name, "newer");
        EXPECT_EQ(toString(files::readAll(cacheFile, 1 << 20)), documentNamed("newer"));
        const auto names = events.names();
        // Exactly one of the two loads is overtaken, and it ends with false and this event instead
        // of an error.
        EXPECT_EQ(std::count(names.begin(), names.end(), "config.superseded"), 1);
    }
}

TEST_F(DomainConfigurationStoreTest, AStaleFailureIsLoggedButLeavesTheMessageAlone) {
    const auto first = refresh();
    const auto second = refresh();
    // Answers the newer load first. It is the latest one, so its failure sets the message.
    answer(1, ok("{oU: []}"));
    EXPECT_EQ(store->lastUpdateErrorMessage(), message(Case::invalidConfiguration));
    // The older load now fails with a different error. Its code reaches the log, but the message
    // still describes the newest load.
    failWith(0, http::TransportError(http::URLErrorCode::timedOut, "slow"));
    EXPECT_EQ(*first, false);
    EXPECT_EQ(events.field("config.failed", "error"), "NSURLErrorDomain:-1001");
    EXPECT_EQ(store->lastUpdateErrorMessage(), message(Case::invalidConfiguration));

    // A new load clears the message at its start, and a success leaves it empty.
    const auto third = refresh();
    // Checked before the reply is given, so it is the start of the load that clears the old
    // message, and not its success.
    EXPECT_EQ(store->lastUpdateErrorMessage(), "");
    answer(2, ok(documentNamed("good")));
    EXPECT_EQ(*third, true);
    EXPECT_EQ(store->lastUpdateErrorMessage(), "");
}

}  // namespace
}  // namespace velora
