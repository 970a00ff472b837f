/*
 * Tests how a snapshot is put together from the device line and the two log files within a byte
 * limit. Lines are picked from the newest backwards, but come out oldest first, with the previous
 * file before the active one. Random Base64 text stands for sealed lines, since only length and
 * form matter here, and the files are plain strings behind a reader function. Every size counts
 * the Base64 length plus one byte for the newline.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogSnapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <system_error>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLogFolder.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"

namespace velora {
namespace {

// A stand-in sealed line: Base64 of `boxBytes` random bytes (29 is the smallest sealed row).
std::string sealedLike(std::size_t boxBytes) {
    // Base64 turns each started group of 3 bytes into 4 characters: 30 bytes give 40 characters,
    // 31 to 33 give 44.
    return crypto::base64Encode(crypto::randomBytes(boxBytes));
}

struct Files {
    std::optional<std::string> active;
    std::optional<std::string> previous;
    int reads = 0;

    DiagnosticLogSnapshot::FileReader reader() {
        // The reader keeps a pointer to this object, so the Files value must outlive it and must
        // not be moved meanwhile.
        return [this](std::string_view name) -> std::optional<Bytes> {
            ++reads;
            // Any name other than the active file's yields the previous file; an unset one is
            // reported as missing, which is not an error.
            const auto& file = name == DiagnosticLogFolder::activeFilename ? active : previous;
            if (!file) {
                return std::nullopt;
            }
            return toBytes(*file);
        };
    }
};

std::string lines(std::initializer_list<std::string> each) {
    std::string out;
    for (const auto& line : each) {
        out += line + "\n";
    }
    return out;
}

TEST(DiagnosticLogSnapshot, NothingToSendWithoutDeviceLineOrLines) {
    Files none;
    EXPECT_FALSE(DiagnosticLogSnapshot::collect(std::nullopt, none.reader(), 131072));

    const std::string device = sealedLike(113) + "\n";
    EXPECT_EQ(DiagnosticLogSnapshot::collect(device, none.reader(), 131072), device);

    Files some{lines({sealedLike(40)}), std::nullopt};
    // With no room at all even the device line is left out, and a negative limit behaves like
    // zero.
    EXPECT_FALSE(DiagnosticLogSnapshot::collect(device, some.reader(), 0));
    EXPECT_FALSE(DiagnosticLogSnapshot::collect(device, some.reader(), -5));
}

TEST(DiagnosticLogSnapshot, PreviousFileFirstThenActiveEachOldestFirstAfterTheDeviceLine) {
    const std::string device = sealedLike(113) + "\n";
    const std::string p1 = sealedLike(30), p2 = sealedLike(31), a1 = sealedLike(32), a2 = sealedLike(33);
    Files files{lines({a1, a2}), lines({p1, p2})};
    EXPECT_EQ(DiagnosticLogSnapshot::collect(device, files.reader(), 100000), device + lines({p1, p2, a1, a2}));
}

TEST(DiagnosticLogSnapshot, DeviceLineThatDoesNotFitIsLeftOutAndLinesStillFit) {
    const std::string device = sealedLike(113) + "\n";  // 153 bytes
    const std::string line = sealedLike(30);            // 40 bytes, 41 with newline
    Files files{lines({line}), std::nullopt};
    EXPECT_EQ(DiagnosticLogSnapshot::collect(device, files.reader(), 152), line + "\n");
    // Exactly the device line plus one line leaves a budget of 0.
    EXPECT_EQ(DiagnosticLogSnapshot::collect(device, files.reader(), 153 + 41), device + line + "\n");
    // One byte less: the device line leaves 40 bytes, but the line needs 41 with its newline.
    EXPECT_EQ(DiagnosticLogSnapshot::collect(device, files.reader(), 153 + 40), device);
}

TEST(DiagnosticLogSnapshot, OversizeNewestLinesAreSkippedOnlyUntilTheFirstTake) {
    const std::string big = sealedLike(300), old1 = sealedLike(30), old2 = sealedLike(31), newer = sealedLike(33);
    // Budget 100: the newest line (big) is skipped, then old2 and old1 fit (41 + 45).
    Files skipped{lines({old1, old2, big}), std::nullopt};
    EXPECT_EQ(DiagnosticLogSnapshot::collect(std::nullopt, skipped.reader(), 100), lines({old1, old2}));

    // Once `newer` is taken, the big line ends the collection although old1 would still fit.
    Files stopped{lines({old1, big, newer}), std::nullopt};
    // After newer takes 45 bytes, 55 remain: big needs 401 and ends the collection, though old1
    // would need just 41.
    EXPECT_EQ(DiagnosticLogSnapshot::collect(std::nullopt, stopped.reader(), 100), lines({newer}));

    // The same rule across the file boundary: the previous file is not even read.
    Files acrossFiles{lines({newer}), lines({old1, big})};
    EXPECT_EQ(DiagnosticLogSnapshot::collect(std::nullopt, acrossFiles.reader(), 100), lines({newer}));
    // Two reads, one for each file: newer leaves 55 bytes, so the previous file is opened, and big
    // as its newest line ends the collection before old1.
    EXPECT_EQ(acrossFiles.reads, 2);
}

TEST(DiagnosticLogSnapshot, StopsReadingFilesOnceFull) {
    const std::string newer = sealedLike(33), big = sealedLike(300);
    Files files{lines({big, newer}), std::nullopt};
    int previousReads = 0;
    const auto reader = [&](std::string_view name) -> std::optional<Bytes> {
        if (name == DiagnosticLogFolder::previousFilename) {
            ++previousReads;
            // Should the previous file be opened after the collection has ended, this error would
            // fail the test as well as the count.
            throw std::system_error(EIO, std::generic_category());
        }
        return toBytes(*files.active);
    };
    EXPECT_EQ(DiagnosticLogSnapshot::collect(std::nullopt, reader, 100), lines({newer}));
    EXPECT_EQ(previousReads, 0);

    Files unreadable{lines({newer}), std::nullopt};
    const auto failing = [&](std::string_view name) -> std::optional<Bytes> {
        if (name == DiagnosticLogFolder::previousFilename) {
            throw std::system_error(EIO, std::generic_category());
        }
        return toBytes(*unreadable.active);
    };
    // Here there is room left, so the previous file is needed, and its read error reaches the
    // caller instead of a partial snapshot.
    EXPECT_THROW(DiagnosticLogSnapshot::collect(std::nullopt, failing, 100000), std::system_error);
}

TEST(DiagnosticLogSnapshot, LinesThatCannotBeSealedRowsAndUnfinishedWritesCostNothing) {
    const std::string good = sealedLike(29), shortBox = sealedLike(28), another = sealedLike(40);
    // The last piece has no newline and counts as a write still in progress; shortBox is one byte
    // below the smallest sealed row.
    Files files{lines({another, "plain text line", shortBox, "", good}) + sealedLike(50), std::nullopt};
    // Budget for exactly the two real lines: the skipped ones must not have used any of it.
    const auto budget = static_cast<std::int64_t>(good.size() + another.size() + 2);
    EXPECT_EQ(DiagnosticLogSnapshot::collect(std::nullopt, files.reader(), budget), lines({another, good}));

    Files noNewline{sealedLike(40), std::nullopt};
    EXPECT_FALSE(DiagnosticLogSnapshot::collect(std::nullopt, noNewline.reader(), 100000));
}

TEST(DiagnosticLogSnapshot, FileCopyOfTheCurrentDeviceLineIsNotSentTwice) {
    const std::string current = sealedLike(113);
    // As long as the current device line but with other content, so it must be kept: the match is
    // on the whole line, not its length.
    const std::string earlierRun = sealedLike(113);
    const std::string event = sealedLike(40);
    Files files{lines({earlierRun, current, event}), std::nullopt};
    // The copy is skipped for free: the budget holds the head and the two other lines exactly.
    const auto limit = static_cast<std::int64_t>(current.size() + 1 + earlierRun.size() + 1 + event.size() + 1);
    EXPECT_EQ(DiagnosticLogSnapshot::collect(current + "\n", files.reader(), limit),
              lines({current, earlierRun, event}));
}

}  // namespace
}  // namespace velora
