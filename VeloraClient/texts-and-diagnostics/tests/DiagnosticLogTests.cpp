/*
 * Exercises DiagnosticLog end to end on real files: events are recorded, then the files, the text
 * from read() or the bytes from uploadSnapshot() are compared with expected rows. Recording is
 * asynchronous, so a test first calls finish(), or a read or snapshot that runs behind the queued
 * jobs, and looks at the files after that. The fixture supplies a temporary folder, a clock the
 * test can move and helpers that decrypt lines. Cases that change process limits or the user run
 * in a child process, and the last tests check the static text helpers without any log.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "VeloraClient/texts-and-diagnostics/tests/LogDecryption.h"
#include "VeloraShared/LogPrivacy/LogPrivacy.h"
#include "build/BuildSettings.h"
#include "platform/files/Files.h"
#include "platform/http/TransportError.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/ScopedEnvironment.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kActive = DiagnosticLog::activeFilename;
constexpr std::string_view kPrevious = DiagnosticLog::previousFilename;
const std::string kPassword(BuildSettings::diagnosticLogPassword);
// Falls on a whole second, so a row stamped with it reads 2026-03-01T08:00:00Z and added durations
// are easy to follow in the expected text.
const system_clock::time_point kStart = sys_days{2026y / March / 1} + 8h;
// Children derive the key (210,000 rounds) at least twice, which is slow in sanitizer builds.
constexpr milliseconds kChildDeadline = 90s;

// Returns once every job queued before it has run (the snapshot runs on the log's queue).
void waitForQueue(DiagnosticLog& log) {
    try {
        // What the snapshot holds is irrelevant here, so a limit of one byte will do and the
        // resulting SnapshotError is dropped. Exceptions of other types still reach the caller.
        log.uploadSnapshot(1);
    } catch (const DiagnosticLog::SnapshotError&) {
    }
}

// Members are destroyed in reverse order, so log goes before folder and root: jobs still queued at
// the end of a test run while the temporary folder exists.
class DiagnosticLogTest : public ::testing::Test {
protected:
    // A wall clock the test moves; read on the log's queue.
    system_clock::time_point now() const { return system_clock::time_point(nanoseconds(clock_.load())); }
    // Stores the raw tick count, which now() reads back as nanoseconds. The pair therefore relies
    // on system_clock ticking in nanoseconds, as it does in libstdc++.
    void setNow(system_clock::time_point time) { clock_.store(time.time_since_epoch().count()); }

    // Gives tests a base they can alter before constructing a log themselves. The default bound is
    // 1 MiB, large enough that tests which do not set one see no rotation.
    DiagnosticLog::Settings settings(std::int64_t maxBytes = 1'048'576) {
        DiagnosticLog::Settings s;
        s.folder = folder;
        s.systemRoot = root.path();
        s.maxBytes = maxBytes;
        // The lambda holds the fixture's address, so a log built from these settings must not
        // outlive the fixture.
        s.now = [this] { return now(); };
        return s;
    }

    // The new log is constructed before the assignment destroys the old one, so two can exist for
    // a moment on the same folder. A reference from an earlier call dangles afterwards.
    DiagnosticLog& makeLog(std::int64_t maxBytes = 1'048'576) {
        log = std::make_unique<DiagnosticLog>(settings(maxBytes));
        return *log;
    }

    // Destroying the log runs every job still queued: afterwards the files are final.
    void finish() { log.reset(); }

    // Returns the raw sealed lines. A missing file gives an empty vector, the same as an empty
    // file.
    std::vector<std::string> lines(std::string_view name) const {
        std::vector<std::string> out;
        std::ifstream file(folder / name, std::ios::binary);
        for (std::string line; std::getline(file, line);) {
            // getline strips the newline; putting it back lets a line be compared directly with
            // snapshot bytes. A last line without a newline gains one here, so this helper cannot
            // reveal that it was missing.
            out.push_back(line + "\n");
        }
        return out;
    }

    // A line that does not decrypt becomes a marker instead of being skipped, so it still counts
    // and keeps its position, and the comparison with expected rows fails visibly.
    std::vector<std::string> rows(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& line : lines(name)) {
            const auto opened = testing::openLogLine(line);
            out.push_back(opened ? opened->row : "<unreadable>");
        }
        return out;
    }

    // Expected rows come from the same builder the log's line format uses, so comparisons with
    // them cannot notice a changed format. The literal row in
    // RowsAreWrittenOwnerOnlyWithTheTimeOfWriting pins the format itself.
    static std::string rowAt(system_clock::time_point time, std::string_view event,
                             const DiagnosticLog::Fields& fields = {}) {
        return DiagnosticLogLine::row(event, fields, time);
    }

    // Replaces the whole content, but an existing file keeps its mode and creation time. The
    // folder must already exist, because a failed open goes unreported.
    void writeFile(std::string_view name, std::string_view contents) const {
        std::ofstream(folder / name, std::ios::binary) << contents;
    }

    testing::TempRoot root;
    // Initialised from root, so it must be declared after it. The folder itself is not created
    // here: tests either make it or check that the log does.
    std::filesystem::path folder = root.path() / "Library/Logs/Tesmora";
    std::unique_ptr<DiagnosticLog> log;

private:
    // Atomic because the test thread writes it while the log's queue thread may be reading it.
    std::atomic<std::int64_t> clock_{kStart.time_since_epoch().count()};
};

// Matching is on the complete name: "tokens", "user_token", "access-token" with a hyphen and "
// token" with a leading space all survive. The expected row lists the survivors in byte order,
// which puts the name starting with a space first.
TEST_F(DiagnosticLogTest, PrivateFieldNamesAreDroppedInAnyLetterCaseAndOnlyAsWholeNames) {
    const std::string kelvinToken = "TO\u212AEN";  // full lower-casing turns the Kelvin sign into "k"
    makeLog().record("login.fail", {{"Password", "x"},
                                    {"TOKEN", "x"},
                                    {"Cookie", "x"},
                                    {kelvinToken, "x"},
                                    {"Device_Code", "x"},
                                    {"installation_id", "x"},
                                    {"URL", "x"},
                                    {"user_token", "a"},
                                    {"access-token", "b"},
                                    {"tokens", "c"},
                                    {" token", "d"},
                                    {"error", "e"}});
    finish();
    EXPECT_THAT(rows(kActive),
                ElementsAre(rowAt(
                    kStart, "login.fail",
                    {{" token", "d"}, {"access-token", "b"}, {"error", "e"}, {"tokens", "c"}, {"user_token", "a"}})));
}

// Tries 13 names in three spellings each, 39 private fields in a single event. The one harmless
// field proves that the event itself is still written and loses just those fields.
TEST_F(DiagnosticLogTest, EveryPrivateFieldNameIsDroppedWhateverItsLetterCase) {
    const std::string privateNames[] = {
        "body",         "url",           "email",  "username", "password",        "passwd",     "token",
        "access_token", "authorization", "cookie", "enlink",   "installation_id", "device_code"};
    DiagnosticLog::Fields fields{{"kept", "1"}};
    for (const auto& name : privateNames) {
        std::string upper = name;
        std::ranges::transform(upper, upper.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::string capitalised = name;
        capitalised[0] = upper[0];
        for (const auto& spelling : {name, upper, capitalised}) {
            fields[spelling] = "private";
        }
    }
    makeLog().record("private.fields", fields);
    finish();
    EXPECT_THAT(rows(kActive), ElementsAre(rowAt(kStart, "private.fields", {{"kept", "1"}})));
}

TEST_F(DiagnosticLogTest, EachRowTakesItsTimeWhenTheQueueBuildsIt) {
    // The queue's first clock reading waits until the test has recorded a second event and moved
    // the clock on: only a row whose time is read on the queue can carry the later time.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Makes the queue's first reading alone block; exchange(false) lets each later one through,
    // otherwise the row for the second event would signal the promise twice and throw.
    std::atomic<bool> first{true};
    // Clock readings made on the test's own thread must not block, since this is the thread that
    // later opens the gate.
    const auto testThread = std::this_thread::get_id();
    auto s = settings();
    s.now = [&, readClock = s.now] {
        // Read before the wait, so "held" keeps kStart although the clock moves an hour while the
        // queue stands still.
        const auto time = readClock();
        if (std::this_thread::get_id() != testThread && first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return time;
    };
    log = std::make_unique<DiagnosticLog>(s);
    // Opens the gate on every way out of the block, including the early return of a failed ASSERT.
    // Without it the queue would stay blocked and destroying the log would never finish.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    };
    {
        const Release releaseOnLeaving{release};
        log->record("held");
        ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready) << "the queue never read the clock";
        log->record("later");
        setNow(kStart + 1h);
    }
    finish();
    EXPECT_THAT(rows(kActive), ElementsAre(rowAt(kStart, "held"), rowAt(kStart + 1h, "later")));
}

TEST_F(DiagnosticLogTest, RowsAreWrittenOwnerOnlyWithTheTimeOfWriting) {
    std::filesystem::create_directories(folder);
    // Starts with a folder that others may read, so the later check for 0700 shows that the log
    // tightens an existing folder and not just one it creates.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    auto& diagnostics = makeLog();
    diagnostics.record("app.start");
    const auto later = kStart + 90s;
    setNow(later);
    diagnostics.record("vpn.start", {{"mode", "tun"}});
    finish();

    EXPECT_EQ(files::lstat(folder).mode, 0700u);
    EXPECT_EQ(files::lstat(folder / kActive).mode, 0600u);
    const auto written = rows(kActive);
    ASSERT_EQ(written.size(), 2u);
    // The time is taken when the queue writes the row, which may be after the clock moved.
    EXPECT_THAT(written[0], ::testing::AnyOf(rowAt(kStart, "app.start"), rowAt(later, "app.start")));
    // Spelled out by hand to fix the format: keys in alphabetical order, no spaces, UTC time to
    // the second. 08:00:00 plus 90 seconds gives 08:01:30.
    EXPECT_EQ(written[1], R"({"event":"vpn.start","fields":{"mode":"tun"},"time":"2026-03-01T08:01:30Z"})");
}

TEST_F(DiagnosticLogTest, DefaultFolderIsTheProductsFolderInTheUsersStateFolderBelowTheSystemRoot) {
    const testing::ScopedEnvironment environment({{"HOME", "/home/ann"}, {"XDG_STATE_HOME", std::nullopt}});
    auto s = settings();
    // With no folder set the log must derive one from the environment. The system root from
    // settings() stays in place and keeps that folder inside the temporary tree.
    s.folder.reset();
    {
        DiagnosticLog diagnostics(s);
        diagnostics.record("app.start");
    }
    // "home/ann" has no leading slash on purpose: joining an absolute path would discard
    // root.path() and point at the real file system.
    const auto state = root.path() / "home/ann/.local/state";
    EXPECT_TRUE(std::filesystem::exists(state / "tesmora" / kActive));
    // Every folder made on the way is the user's alone.
    for (const auto& folder : {state / "tesmora", state, state.parent_path()})
        EXPECT_EQ(files::lstat(folder).mode, 0700u) << folder;
}

TEST_F(DiagnosticLogTest, AnEventWhoseLineExceedsTheBoundIsRecordedAsTooLarge) {
    const DiagnosticLog::Fields fields{{"detail", std::string(300, 'd')}};
    const std::string row = rowAt(kStart, "big.event", fields);
    // Length of the sealed line in the file, which is larger than the row. The bound applies to
    // this length, so the same event fits at exactly this value and fails at one byte less.
    const auto lineLength = static_cast<std::int64_t>(DiagnosticLogLine::lineLength(row.size()));

    makeLog(lineLength).record("big.event", fields);
    finish();
    EXPECT_THAT(rows(kActive), ElementsAre(row));
    // Clears the first log's file so that the second part starts from an empty folder.
    std::filesystem::remove_all(folder);

    makeLog(lineLength - 1).record("big.event", fields);
    finish();
    EXPECT_THAT(rows(kActive),
                ElementsAre(rowAt(kStart, "log.entryTooLarge",
                                  {{"bytes", std::to_string(row.size())}, {"originalEvent", "big.event"}})));
}

TEST_F(DiagnosticLogTest, RotationHappensOnlyWhenTheNextLineWouldPassTheBound) {
    // Works for every event in this test because their names are equally long, so each sealed line
    // has the same length.
    const auto lineLength = static_cast<std::int64_t>(DiagnosticLogLine::lineLength(rowAt(kStart, "e.1").size()));
    auto& diagnostics = makeLog(3 * lineLength);
    std::filesystem::create_directories(folder);
    writeFile(kPrevious, "older previous file\n");
    for (const char* event : {"e.1", "e.2", "e.3"}) {
        diagnostics.record(event);
    }
    // Three lines fill the file exactly: no rotation yet.
    ASSERT_EQ(diagnostics.uploadSnapshot(1 << 20).size(), static_cast<std::size_t>(3 * lineLength));
    EXPECT_EQ(lines(kPrevious), std::vector<std::string>{"older previous file\n"});

    // A fourth line would pass the bound of three, so the active file takes the previous name,
    // replacing the older one, and the new line starts a fresh file. The 0600 mode checked below
    // comes along with it.
    diagnostics.record("e.4");
    finish();
    EXPECT_THAT(rows(kPrevious), ElementsAre(rowAt(kStart, "e.1"), rowAt(kStart, "e.2"), rowAt(kStart, "e.3")));
    EXPECT_THAT(rows(kActive), ElementsAre(rowAt(kStart, "e.4")));
    EXPECT_EQ(files::lstat(folder / kPrevious).mode, 0600u);
}

TEST_F(DiagnosticLogTest, FilesOlderThanSevenDaysAreSweptAtTheFirstOperationAfterwards) {
    std::filesystem::create_directories(folder);
    files::createEmptyFile(folder / "diagnostics.enc", 0600);
    // The creation time comes from the file system and cannot be set, so the test moves the log's
    // clock relative to it and not to kStart. This needs a file system that reports creation
    // times.
    const auto created = *files::creationTime(folder / "diagnostics.enc");
    auto& diagnostics = makeLog();

    // 604,800 seconds are 7 × 86,400. At this age the file stays, and one second more removes it.
    setNow(created + seconds(604'800));
    EXPECT_EQ(diagnostics.read(kPassword), "");
    EXPECT_TRUE(std::filesystem::exists(folder / "diagnostics.enc")) << "exactly seven days old is kept";

    setNow(created + seconds(604'801));
    EXPECT_EQ(diagnostics.read(kPassword), "");
    EXPECT_FALSE(std::filesystem::exists(folder / "diagnostics.enc"));
}

TEST_F(DiagnosticLogTest, SweepCoversAllFourNamesBeforeSnapshotReadAndAppend) {
    std::filesystem::create_directories(folder);
    const std::string names[] = {"diagnostics.redacted.previous.enc", "diagnostics.redacted.enc",
                                 "diagnostics.previous.enc", "diagnostics.enc"};
    const auto createAll = [&] {
        // Starts at the epoch, so any real creation time replaces it. Ageing from the newest of
        // the four files makes sure that all of them have expired.
        system_clock::time_point newest;
        for (const auto& name : names) {
            std::filesystem::remove(folder / name);
            files::createEmptyFile(folder / name, 0600);
            newest = std::max(newest, *files::creationTime(folder / name));
        }
        return newest;
    };
    auto& diagnostics = makeLog();

    setNow(createAll() + seconds(604'801));
    // The sweep comes before the files are read, so nothing is left to send and the snapshot
    // fails.
    EXPECT_THROW(diagnostics.uploadSnapshot(1 << 20), DiagnosticLog::SnapshotError);
    for (const auto& name : names) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;

    setNow(createAll() + seconds(604'801));
    EXPECT_EQ(diagnostics.read(kPassword), "");
    for (const auto& name : names) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;

    setNow(createAll() + seconds(604'801));
    diagnostics.record("after.sweep");
    finish();
    for (const auto& name : names) {
        EXPECT_EQ(std::filesystem::exists(folder / name), name == kActive) << name;
    }
}

TEST_F(DiagnosticLogTest, AnExpiredActiveFileIsReplacedWhileAYoungerPreviousFileStays) {
    auto& diagnostics = makeLog();
    diagnostics.record("first");
    ASSERT_NO_THROW(diagnostics.uploadSnapshot(1 << 20));
    const auto activeCreated = *files::creationTime(folder / kActive);
    // Makes the previous file at least 50 ms younger. With the clock 10 ms past the active file's
    // seven days, the previous one still has about 40 ms left.
    std::this_thread::sleep_for(50ms);
    files::createEmptyFile(folder / kPrevious, 0600);
    writeFile(kPrevious, "kept\n");

    setNow(activeCreated + seconds(604'800) + 10ms);
    diagnostics.record("second");
    finish();
    // The expired file is removed, not rotated: "first" is gone and the previous file keeps its
    // own content.
    EXPECT_THAT(rows(kActive), ElementsAre(rowAt(activeCreated + seconds(604'800) + 10ms, "second")));
    EXPECT_EQ(lines(kPrevious), std::vector<std::string>{"kept\n"});
}

TEST_F(DiagnosticLogTest, DeviceCodesOfFourLowerCaseHexDigitsOnly) {
    // "0a9\xc3\xa9" is four characters but five bytes, and its last character is a letter outside
    // ASCII; the other refusals cover capitals, both wrong lengths and a letter beyond f.
    const std::pair<std::string, bool> cases[] = {
        {"0a9f", true}, {"0A9F", false}, {"0a9", false}, {"0a9f1", false}, {"0a9\xc3\xa9", false}, {"0a9g", false},
    };
    for (const auto& [code, accepted] : cases) {
        std::filesystem::remove_all(folder);
        auto& diagnostics = makeLog();
        diagnostics.recordDeviceCode(code);
        if (!accepted) {
            // A refused code leaves nothing in the folder emptied above, so the refusal shows up
            // as a snapshot without content.
            EXPECT_THROW(diagnostics.uploadSnapshot(1 << 20), DiagnosticLog::SnapshotError) << code;
            continue;
        }
        const std::string snapshot = diagnostics.uploadSnapshot(1 << 20);
        // The row has 85 bytes and seals to 152 characters plus a newline. Accepted codes are all
        // four characters long, so this size does not vary.
        EXPECT_EQ(snapshot.size(), 153u);
        const auto opened = testing::openLogLine(snapshot);
        ASSERT_TRUE(opened);
        // recordDeviceCode() is the way to log this value: a device_code field passed to record()
        // is dropped.
        EXPECT_EQ(opened->row, rowAt(kStart, "device.code", {{"device_code", code}}));
        // The line also went to the file, and the snapshot does not send that copy again.
        EXPECT_THAT(lines(kActive), ElementsAre(snapshot));
        diagnostics.record("after.code");
        const std::string next = diagnostics.uploadSnapshot(1 << 20);
        EXPECT_TRUE(next.starts_with(snapshot));
        // The total is the device line plus the one new line. A second copy of the device line
        // would make it 153 bytes longer.
        EXPECT_EQ(next.size(), snapshot.size() + lines(kActive)[1].size());
    }
}

TEST_F(DiagnosticLogTest, ReadRequiresTheBuildPasswordBeforeTouchingAnyFile) {
    auto& diagnostics = makeLog();
    try {
        diagnostics.read("not the password");
        FAIL() << "a wrong password was accepted";
    } catch (const DiagnosticLog::ReadError& error) {
        EXPECT_EQ(error.value(), DiagnosticLog::ReadError::incorrectKey);
    }
    // Neither constructing the log nor a refused read may create the folder. With the right
    // password the read succeeds and gives empty text, as there are no events.
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the folder was prepared before the key check";
    EXPECT_EQ(diagnostics.read(kPassword), "");
}

TEST_F(DiagnosticLogTest, ReadReturnsEveryRowOldestFirstOrFailsOnAnyBadLine) {
    const auto lineLength = static_cast<std::int64_t>(DiagnosticLogLine::lineLength(rowAt(kStart, "e.1").size()));
    // Two lines fill the file, so "e.3" rotates the first two into the previous file. The read has
    // to join both files, oldest first, with newlines between rows but none at the end.
    auto& diagnostics = makeLog(2 * lineLength);
    for (const char* event : {"e.1", "e.2", "e.3"}) {
        diagnostics.record(event);
    }
    EXPECT_EQ(diagnostics.read(kPassword),
              rowAt(kStart, "e.1") + "\n" + rowAt(kStart, "e.2") + "\n" + rowAt(kStart, "e.3"));

    // Overwrites the active file and expects the whole read to fail. Each case begins with a good
    // line, which shows that one bad line is enough and that no partial result is returned.
    const auto expectDamaged = [&](std::string_view contents) {
        writeFile(kActive, contents);
        try {
            diagnostics.read(kPassword);
            ADD_FAILURE() << "read a damaged log";
        } catch (const DiagnosticLog::ReadError& error) {
            EXPECT_EQ(error.value(), DiagnosticLog::ReadError::damaged);
        }
    };
    const std::string good = DiagnosticLogLine::seal(testing::logKey(), "{}");
    expectDamaged(good + good.substr(0, good.size() - 6));              // a write cut short
    expectDamaged(good + DiagnosticLogLine::seal(Bytes(32, 7), "{}"));  // another key
    expectDamaged(good + "not base64\n");
    expectDamaged(good + DiagnosticLogLine::seal(testing::logKey(), "\xff\xfe") + "\n");  // not UTF-8
}

TEST_F(DiagnosticLogTest, AFileLargerThanTheBoundIsReadFromItsNewestWholeLines) {
    const auto lineOf = [](int n) {
        return DiagnosticLogLine::seal(testing::logKey(), rowAt(kStart, "foreign." + std::to_string(n)));
    };
    const auto lineLength = static_cast<std::int64_t>(lineOf(0).size());
    // Room for three and a half lines: the window over a longer file starts inside a line.
    auto& diagnostics = makeLog(3 * lineLength + lineLength / 2);
    std::filesystem::create_directories(folder);
    std::string foreign;
    for (int n = 0; n < 10; ++n) foreign += lineOf(n);
    writeFile(kActive, foreign);

    EXPECT_EQ(diagnostics.read(kPassword),
              rowAt(kStart, "foreign.7") + "\n" + rowAt(kStart, "foreign.8") + "\n" + rowAt(kStart, "foreign.9"));
    EXPECT_EQ(diagnostics.uploadSnapshot(1 << 20), foreign.substr(7 * lineLength));

    // A window that starts exactly on a line keeps that line.
    auto& exact = makeLog(3 * lineLength);
    EXPECT_EQ(exact.uploadSnapshot(1 << 20), foreign.substr(7 * lineLength));
}

TEST_F(DiagnosticLogTest, AHugeFileIsNeverReadWhole) {
    const std::string newest = DiagnosticLogLine::seal(testing::logKey(), rowAt(kStart, "after.the.hole"));
    std::filesystem::create_directories(folder);
    {
        std::ofstream(folder / kPrevious, std::ios::binary) << "\n";
        // 1 TiB without a block on disk: a reader that tried to load it whole would fail at once.
        std::filesystem::resize_file(folder / kPrevious, std::uintmax_t{1} << 40);
        // The newline ends the run of zero bytes, so the sealed line after it stands on its own.
        // The default window of 1 MiB opens inside the zeros, and that broken first line is
        // discarded.
        std::ofstream(folder / kPrevious, std::ios::binary | std::ios::app) << "\n" << newest;
    }
    auto& diagnostics = makeLog();
    diagnostics.record("active");
    EXPECT_EQ(diagnostics.read(kPassword), rowAt(kStart, "after.the.hole") + "\n" + rowAt(kStart, "active"));
    EXPECT_TRUE(diagnostics.uploadSnapshot(1 << 20).starts_with(newest));
}

TEST_F(DiagnosticLogTest, EveryRecordedEventArrivesInOrderPerThread) {
    constexpr int kThreads = 8;
    constexpr int kEvents = 200;
    auto& diagnostics = makeLog();
    {
        // Leaving the block joins the threads, so every record() call has returned before finish()
        // drains the queue.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&diagnostics, t] {
                for (int i = 0; i < kEvents; ++i) {
                    diagnostics.record("order", {{"n", std::to_string(i)}, {"thread", std::to_string(t)}});
                }
            });
        }
    }
    finish();
    std::vector<int> next(kThreads, 0);
    const auto written = rows(kActive);
    // Needs all 1,600 rows in one file. A line here takes at most 153 bytes, about 245,000 in
    // total, which stays below the 1 MiB bound, so no rotation happens.
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEvents));
    for (int t = 0; t < kThreads; ++t) {
        for (const auto& row : written) {
            if (row.find("\"thread\":\"" + std::to_string(t) + "\"") != std::string::npos) {
                // Events of different threads may interleave, so the count is kept per thread. The
                // closing quote in the pattern keeps 1 from matching 10.
                EXPECT_THAT(row, HasSubstr("\"n\":\"" + std::to_string(next[t]++) + "\"")) << row;
            }
        }
        EXPECT_EQ(next[t], kEvents);
    }
}

TEST_F(DiagnosticLogTest, RecordingKeepsGoingPastForeignFilesAndAFolderThatCannotBeMade) {
    // Something that is not the log's file under the active name loses events, never blocks.
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / kActive).c_str(), 0600), 0);
    auto& diagnostics = makeLog();
    diagnostics.record("lost.to.fifo");
    ASSERT_THROW(diagnostics.uploadSnapshot(1 << 20), std::system_error);
    // The same log object recovers as soon as the obstacle is gone; it does not have to be built
    // again.
    std::filesystem::remove(folder / kActive);
    diagnostics.record("kept");
    EXPECT_EQ(diagnostics.read(kPassword), rowAt(kStart, "kept"));
    finish();

    // A folder below a plain file can never be made: events are lost, readers get the error.
    std::ofstream(root.path() / "plain") << "x";
    auto s = settings();
    s.folder = root.path() / "plain" / "Logs";
    DiagnosticLog blocked(s);
    blocked.record("lost");
    // A well-formed code, so the later error comes from the folder and not from a refused code.
    // The snapshot fails even though a device line was recorded.
    blocked.recordDeviceCode("beef");
    EXPECT_THROW(blocked.read(kPassword), std::system_error);
    EXPECT_THROW(blocked.uploadSnapshot(1 << 20), std::system_error);
}

TEST_F(DiagnosticLogTest, AFailedWriteLeavesNoFragmentBehind) {
    std::filesystem::create_directories(folder);
    // Runs in a child because the signal setting and the file size limit apply to a whole process.
    // The lambda's result is the exit code: 0 for success, 3 for wrong text.
    const auto result = testing::runAsUser(
        0, 0,
        [this] {
            DiagnosticLog diagnostics(settings());
            diagnostics.record("before");
            // The line must be in the file before its size is taken for the limit below.
            waitForQueue(diagnostics);
            // A file size limit below the next line makes its write stop part-way, like a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit saved = limit;
            // Leaves room for 10 bytes of the next line, so its write starts and then fails. With
            // SIGXFSZ ignored the write reports an error instead of the signal ending the process.
            limit.rlim_cur = std::filesystem::file_size(folder / kActive) + 10;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            diagnostics.record("lost.in.full.file");
            // Waits for the failing write before the limit is lifted; otherwise the queue might
            // write the line under the restored limit.
            waitForQueue(diagnostics);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            diagnostics.record("after");
            // A leftover fragment would run into the line for "after" and make the read fail as
            // damaged.
            return diagnostics.read(kPassword) == rowAt(kStart, "before") + "\n" + rowAt(kStart, "after") ? 0 : 3;
        },
        kChildDeadline);
    EXPECT_TRUE(result.succeeded()) << result.exitCode.value_or(-1);
}

TEST_F(DiagnosticLogTest, AnotherUserCannotPrepareTheFolderAndLosesEventsQuietly) {
    std::filesystem::create_directories(folder);
    const auto result = testing::runAsUser(
        4242, 4242,
        [this] {
            DiagnosticLog diagnostics(settings());
            diagnostics.record("lost");
            try {
                diagnostics.read(kPassword);
            } catch (const std::system_error& error) {
                // EPERM is what changing the mode of a folder owned by someone else gives. Exit
                // code 4 means another system error and 5 means the read succeeded.
                return error.code().value() == EPERM ? 0 : 4;
            }
            return 5;
        },
        kChildDeadline);
    EXPECT_TRUE(result.succeeded()) << result.exitCode.value_or(-1);
    EXPECT_FALSE(std::filesystem::exists(folder / kActive));
}

TEST(DiagnosticLogText, EndpointIsTheMaskedHostOrInvalidUrl) {
    EXPECT_EQ(DiagnosticLog::endpoint(std::nullopt), "invalid-url");
    EXPECT_EQ(DiagnosticLog::endpoint("file:///var/log/x"), "invalid-url");
    EXPECT_EQ(DiagnosticLog::endpoint("https://:443/path"), "invalid-url");
    // Scheme, port, path and query are all left out, and the host goes through the same masking as
    // LogPrivacy::host.
    EXPECT_EQ(DiagnosticLog::endpoint("https://api.example.com:8443/v1?q=1"), LogPrivacy::host("api.example.com"));
}

// An error that carries its own domain and code. It is also a std::runtime_error, so the test
// shows that the coded form takes precedence over naming the error by its type.
struct ServiceError : std::runtime_error, CodedError {
    ServiceError() : std::runtime_error("offline") {}
    std::string errorDomain() const override { return "NSURLErrorDomain"; }
    std::int64_t errorCode() const override { return -1009; }
};

TEST(DiagnosticLogText, ErrorCodeIsDomainColonDecimalCode) {
    EXPECT_EQ(DiagnosticLog::errorCode(ServiceError()), "NSURLErrorDomain:-1009");
    EXPECT_EQ(DiagnosticLog::errorCode(std::make_exception_ptr(ServiceError())), "NSURLErrorDomain:-1009");
    EXPECT_EQ(DiagnosticLog::errorCode(DiagnosticLog::ReadError(DiagnosticLog::ReadError::damaged)),
              "DiagnosticLog.ReadError:1");
    EXPECT_EQ(DiagnosticLog::errorCode(std::system_error(ENOENT, std::generic_category())), "generic:2");
    EXPECT_EQ(DiagnosticLog::errorCode(http::TransportError(http::URLErrorCode::timedOut, "idle")),
              "NSURLErrorDomain:-1001");
    EXPECT_EQ(
        DiagnosticLog::errorCode(std::make_exception_ptr(http::TransportError(http::URLErrorCode::cancelled, ""))),
        "NSURLErrorDomain:-999");
    // Errors of no known kind are named by their type, the same for every instance.
    EXPECT_EQ(DiagnosticLog::errorCode(std::runtime_error("a")), DiagnosticLog::errorCode(std::runtime_error("b")));
    // A thrown value that is no std::exception still gets a code: its type name and 0.
    EXPECT_EQ(DiagnosticLog::errorCode(std::make_exception_ptr(7)), "int:0");
}

}  // namespace
}  // namespace velora
