/*
 * Tests the hash lookup, the signing tool and the check of an installed program on real files. The
 * fixture makes signed, tampered and unsigned copies of the running test program in a temporary
 * folder, so each test may change its copies freely. The non-strict lookup goes by the trailer
 * alone, while the strict one also notices changed content; many expectations rest on that
 * difference. The later tests run the tool as a child process and vary the owner, mode and type of
 * an installed program and its folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/CodeDirectoryTrailer.h"
#include "platform/codesign/InstalledProgram.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/testing/SignedCopies.h"
#include "platform/crypto/Sha256.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempRoot.h"

namespace velora::codesign {
namespace {

namespace fs = std::filesystem;

// Changes one bit without altering the file's size or replacing the file. A failed ASSERT here
// returns from this helper only; the calling test goes on.
void flipByteInPlace(const fs::path& path, off_t offset) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, offset), 1);
    byte ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &byte, 1, offset), 1);
    ::close(fd);
}

// The test program itself was signed by the build: its copies are the fixtures.
class SignedFiles : public ::testing::Test {
protected:
    fs::path signedCopy() const { return copies.signedCopy(); }
    fs::path tamperedCopy() const { return copies.tamperedCopy(); }
    fs::path unsignedCopy() const { return copies.unsignedCopy(); }
    fs::path missing() const { return copies.missing(); }
    static Bytes readFile(const fs::path& path) { return testing::SignedCopies::readFile(path); }

    // The order of these members matters: copies is built from root's path, and original refers
    // into copies. Members are initialised in the order declared.
    testing::TempRoot root;
    // On Linux this path leads to the executable of the running process.
    testing::SignedCopies copies{"/proc/self/exe", root.path()};
    const Bytes& original = copies.original();
};

TEST_F(SignedFiles, SignedFileGivesTheHashOfItsCodeDirectory) {
    const auto strict = codeDirectoryHash(signedCopy(), true);
    ASSERT_TRUE(strict);
    // The expected value is worked out from the raw file: take the trailer from its end, keep the
    // leading directory part and hash that. The result is thus the hash of the directory, not of
    // the program.
    const ByteView tail = ByteView(original).last(CodeDirectoryTrailer::length);
    EXPECT_EQ(*strict, crypto::sha256(tail.first(CodeDirectoryTrailer::directoryLength)));
    EXPECT_EQ(codeDirectoryHash(signedCopy(), true), strict) << "second call";
    EXPECT_EQ(codeDirectoryHash(signedCopy(), false), strict);
}

TEST_F(SignedFiles, TamperedFileKeepsItsHashOnlyWithoutStrictValidation) {
    // The changed byte lies in the content and the trailer is untouched, so the directory still
    // hashes to the same value.
    EXPECT_EQ(codeDirectoryHash(tamperedCopy(), false), codeDirectoryHash(signedCopy(), true));
    EXPECT_EQ(codeDirectoryHash(tamperedCopy(), true), std::nullopt);
}

TEST_F(SignedFiles, UnsignedMissingAndNonRegularFilesHaveNoHash) {
    for (const bool strict : {false, true}) {
        EXPECT_EQ(codeDirectoryHash(unsignedCopy(), strict), std::nullopt);
        EXPECT_EQ(codeDirectoryHash(missing(), strict), std::nullopt);
        // A folder and a character device both exist and can be opened, so their refusal depends
        // on the file type or on what reading them gives.
        EXPECT_EQ(codeDirectoryHash(root.path(), strict), std::nullopt);
        EXPECT_EQ(codeDirectoryHash("/dev/null", strict), std::nullopt);
    }
    // Four bytes are too few for a trailer, so there is no full tail to decode.
    testing::SignedCopies::writeFile(root.path() / "tiny", toBytes("VLSG"), fs::perms::owner_read);
    EXPECT_EQ(codeDirectoryHash(root.path() / "tiny", false), std::nullopt);
}

TEST_F(SignedFiles, ChangeAfterAValidCheckIsNoticed) {
    ASSERT_TRUE(codeDirectoryHash(signedCopy(), true));  // now remembered as valid

    struct stat before {};
    // Taken before the flip, because the write moves the modification time that is put back below.
    ASSERT_EQ(::stat(signedCopy().c_str(), &before), 0);
    flipByteInPlace(signedCopy(), 2000);
    // Same size, and the modification time put back: only the status-change time tells.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    // This call sets access and modification time only. The kernel stamps the status-change time
    // itself, here as on the write, so it cannot be put back the same way.
    ASSERT_EQ(::utimensat(AT_FDCWD, signedCopy().c_str(), times, 0), 0);

    EXPECT_EQ(codeDirectoryHash(signedCopy(), true), std::nullopt);
    // Offset 2000 lies in the content, as the fixture demands at least 4096 bytes, so the trailer
    // still decodes.
    EXPECT_TRUE(codeDirectoryHash(signedCopy(), false));
}

TEST_F(SignedFiles, DescriptorFormLeavesTheOffsetAlone) {
    const int fd = ::open(signedCopy().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Starting at 123 rather than 0 makes both a rewind and an advance visible.
    ASSERT_EQ(::lseek(fd, 123, SEEK_SET), 123);
    EXPECT_EQ(codeDirectoryHash(fd, true), codeDirectoryHash(signedCopy(), true));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 123);
    ::close(fd);
}

// Bytes this process has read so far, whatever it read them from.
std::uint64_t bytesReadByThisProcess() {
    // rchar counts the bytes returned by read calls, even when they come from the page cache or a
    // hole in a sparse file. Reading this file adds a little to the count as well.
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar: ", 0) == 0) return std::stoull(line.substr(7));
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

TEST_F(SignedFiles, AHugeProgramWithAFalseTrailerIsRefusedWithoutReadingItsContent) {
    const auto hash = codeDirectoryHash(signedCopy(), true);
    ASSERT_TRUE(hash);
    const Requirement required(*hash);
    // 2 GiB, or 2147483648 bytes: reading the content would far exceed the limit checked below.
    const std::uint64_t size = 2ull << 30;
    struct Case {
        const char* name;
        Bytes trailer;
    };
    // Both trailers can be refused from the tail alone. The first records a content length that
    // does not fit this file's size; the second fits, but its directory does not hash to the
    // required value. A check that hashed the content before comparing the directory would fail
    // the read limit on the second.
    const Case cases[] = {
        {"the required build's trailer on a file of another size",
         Bytes(original.end() - CodeDirectoryTrailer::length, original.end())},
        {"a trailer true to the file's size naming other content",
         CodeDirectoryTrailer{Bytes(32, 0xAB), size - CodeDirectoryTrailer::length}.encode()},
    };
    for (const auto& c : cases) {
        const fs::path huge = root.path() / "huge";
        {
            // Both cases use the same path; O_TRUNC drops the earlier trailer before the file is
            // extended again.
            const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << "sparse: no space is taken";
            const off_t at = static_cast<off_t>(size - c.trailer.size());
            ASSERT_EQ(::pwrite(fd, c.trailer.data(), c.trailer.size(), at), static_cast<ssize_t>(c.trailer.size()));
            ::close(fd);
        }
        const int fd = ::open(huge.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::uint64_t before = bytesReadByThisProcess();
        EXPECT_FALSE(satisfies(fd, required)) << c.name;
        const std::uint64_t read = bytesReadByThisProcess() - before;
        // The limit leaves room for the tail and for reading the counter itself, yet is 32768
        // times smaller than the file.
        EXPECT_LT(read, 64u * 1024) << c.name;
        ::close(fd);
    }
}

TEST_F(SignedFiles, SigningToolSignsRenewsAndPrintsTheRequirement) {
    const std::string tool = VELORA_CODESIGN_TOOL;
    // This copy is the original less its trailer, so signing has to restore the original byte for
    // byte.
    ASSERT_TRUE(testing::runProcess({tool, "sign", unsignedCopy().string()}).succeeded());
    EXPECT_EQ(readFile(unsignedCopy()), original) << "the same content signs to the same trailer";

    // Re-signing replaces the old trailer instead of stacking a second one.
    ASSERT_TRUE(testing::runProcess({tool, "sign", unsignedCopy().string()}).succeeded());
    EXPECT_EQ(readFile(unsignedCopy()), original);

    // A changed program signed again is valid under its new hash.
    ASSERT_TRUE(testing::runProcess({tool, "sign", tamperedCopy().string()}).succeeded());
    const auto renewed = codeDirectoryHash(tamperedCopy(), true);
    ASSERT_TRUE(renewed);
    // The changed content has another hash, which is part of the directory, so the directory's
    // hash changes with it.
    EXPECT_NE(renewed, codeDirectoryHash(signedCopy(), true));

    const auto printed = testing::runProcess({tool, "requirement", signedCopy().string()});
    ASSERT_TRUE(printed.succeeded());
    EXPECT_EQ(printed.out, Requirement(*codeDirectoryHash(signedCopy(), true)).text() + "\n");

    // Several files: a line each, in the order given; one file not validly signed prints nothing.
    const auto both = testing::runProcess({tool, "requirement", tamperedCopy().string(), signedCopy().string()});
    ASSERT_TRUE(both.succeeded());
    EXPECT_EQ(both.out, Requirement(*renewed).text() + "\n" + printed.out);
    // The missing file stands between two valid ones, so a tool that printed each line as it went
    // would already have written the first.
    const auto oneBad =
        testing::runProcess({tool, "requirement", signedCopy().string(), missing().string(), tamperedCopy().string()});
    EXPECT_EQ(oneBad.exitCode, 1);
    EXPECT_EQ(oneBad.out, "");
    EXPECT_NE(oneBad.err.find(missing().string()), std::string::npos) << oneBad.err;

    EXPECT_EQ(testing::runProcess({tool, "sign", missing().string()}).exitCode, 1);
    EXPECT_EQ(testing::runProcess({tool, "requirement", missing().string()}).exitCode, 1);
    // Exit code 1 is for a file that fails, 2 for a command line the tool does not accept.
    EXPECT_EQ(testing::runProcess({tool, "verify"}).exitCode, 2);
}

// Needs to run as root: the installed files belong to the user running the test, and giving them
// to user 4242 takes privilege.
TEST_F(SignedFiles, InstalledProgramMustBeRootsAndTheRequiredBuild) {
    const Requirement required(*codeDirectoryHash(signedCopy(), true));
    struct Case {
        const char* name;
        // Spoils one property of a fresh installation; the first case changes nothing and shows
        // that the starting state is accepted.
        std::function<void(const fs::path& folder)> arrange;
        bool satisfied;
    };
    // The modes differ from the good 0755 by one write bit each: 0775 adds the group's, 0757 that
    // of others.
    const Case cases[] = {
        {"root's signed program", [](const fs::path&) {}, true},
        {"group-writable folder", [](const fs::path& folder) { ::chmod(folder.c_str(), 0775); }, false},
        {"other-writable folder", [](const fs::path& folder) { ::chmod(folder.c_str(), 0757); }, false},
        {"folder of another user", [](const fs::path& folder) { ::lchown(folder.c_str(), 4242, 0); }, false},
        {"program of another user",
         [](const fs::path& folder) { ::lchown((folder / "VeloraHelper").c_str(), 4242, 0); }, false},
        {"group-writable program", [](const fs::path& folder) { ::chmod((folder / "VeloraHelper").c_str(), 0775); },
         false},
        {"changed program",
         [this](const fs::path& folder) {
             // The tampered copy carries the required build's trailer, so comparing the directory
             // hash alone would let it pass.
             fs::copy_file(tamperedCopy(), folder / "VeloraHelper", fs::copy_options::overwrite_existing);
         },
         false},
        {"link to the program",
         [this](const fs::path& folder) {
             // create_symlink fails if the name is taken, so the program goes first.
             fs::remove(folder / "VeloraHelper");
             // The link leads to the required build itself, so the content gives no reason to
             // refuse it.
             fs::create_symlink(signedCopy(), folder / "VeloraHelper");
         },
         false},
        {"no program", [](const fs::path& folder) { fs::remove(folder / "VeloraHelper"); }, false},
    };
    const fs::path folder = root.path() / "helper";
    // Rebuilds the folder from nothing, since a case may have changed owners or modes or removed
    // the program. The modes are set explicitly because the umask affects a new folder and a
    // copied file starts from its source's mode.
    const auto install = [&] {
        fs::remove_all(folder);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
        fs::copy_file(signedCopy(), folder / "VeloraHelper");
        ::chmod((folder / "VeloraHelper").c_str(), 0755);
    };
    for (const auto& c : cases) {
        install();
        c.arrange(folder);
        EXPECT_EQ(openInstalledProgram(folder, "VeloraHelper", required).has_value(), c.satisfied) << c.name;
    }
    // A fresh installation leaves the requirement as the only thing wrong.
    install();
    EXPECT_FALSE(openInstalledProgram(folder, "VeloraHelper", Requirement(Bytes(32, 0x11))))
        << "another build's requirement";
    // The folder behind the link is still the good one, so the refusal must come from the link.
    fs::create_directory_symlink(folder, root.path() / "linked");
    EXPECT_FALSE(openInstalledProgram(root.path() / "linked", "VeloraHelper", required)) << "linked folder";
}

}  // namespace
}  // namespace velora::codesign
