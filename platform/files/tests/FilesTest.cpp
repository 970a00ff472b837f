/*
 * Exercises the file helpers on a real file system: a test lays out files, folders and links below
 * a temporary root, calls a helper, then looks at what is left on disk. The helpers report failure
 * by throwing std::system_error, which errnoOf turns into a number, so success and failure compare
 * alike. Tests about modes set the process's umask around the calls and put it back before
 * checking. The cases that need a folder of root's, or give a file to another user, rest on the
 * tests running as root.
 */
#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/TempRoot.h"

namespace velora::files {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the text is flushed and the file closed when the statement ends;
// an existing file is cut to the new text.
void writeText(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", the same as an empty one, so a test that must tell
// them apart also asks isPresent or lstat.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `call` and returns the errno it failed with, or 0 when it did not fail.
template <typename Call>
int errnoOf(Call&& call) {
    // Other exception types pass through and fail the test, so 0 means that the call returned
    // normally.
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

// Counts direct entries, without going into subfolders. A temporary file left beside the target
// would raise the count from 1 to 2.
std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// GoogleTest builds a new fixture object for each TEST_F, so no test sees another's files. Names
// given to at() must be relative: operator/ drops the root when the right side is absolute.
class FilesTest : public ::testing::Test {
protected:
    velora::testing::TempRoot root;
    fs::path at(std::string_view name) const { return root.path() / name; }
};

TEST_F(FilesTest, InfoReportsTypeOwnerModeAndSizeWithoutFollowingLinks) {
    writeText(at("file"), "12345");
    ::chmod(at("file").c_str(), 0640);
    fs::create_directory(at("folder"));
    fs::create_symlink(at("file"), at("link"));

    // Unqualified lstat, open, mkdir, chmod and chown are this namespace's helpers; the plain
    // system calls are written with "::".
    FileInfo file = lstat(at("file"));
    EXPECT_EQ(file.type, FileType::regular);
    EXPECT_EQ(file.uid, ::geteuid());
    // Permission bits alone: the type bits that st_mode also carries (0100640 for this file) are
    // not part of mode.
    EXPECT_EQ(file.mode, 0640u);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(lstat(at("folder")).type, FileType::directory);
    EXPECT_EQ(lstat(at("link")).type, FileType::symlink);

    UniqueFd fd = open(at("file"), O_RDONLY);
    FileInfo opened = fstat(fd.get());
    // Device and inode together identify a file, so the look by path and the look by descriptor
    // must have met the same one.
    EXPECT_EQ(opened.inode, file.inode);
    EXPECT_EQ(opened.device, file.device);

    EXPECT_FALSE(lstatIfPresent(at("missing")).has_value());
    // A path below a regular file fails with ENOTDIR rather than ENOENT; both count as absent.
    EXPECT_FALSE(lstatIfPresent(at("file/below")).has_value());
    EXPECT_TRUE(isPresent(at("link")));
    EXPECT_EQ(errnoOf([&] { lstat(at("missing")); }), ENOENT);
}

TEST(FileInfoTest, RootOwnedAndProtectedNeedsUidZeroAndNoGroupOrOtherWrite) {
    FileInfo info;
    info.uid = 0;
    // The bits that matter are 022: 0664 has the group's 020, 0646 has the others' 002, and 0755
    // has neither.
    for (auto [mode, protectedMode] :
         {std::pair{0600, true}, {0644, true}, {0755, true}, {0664, false}, {0646, false}, {0777, false}}) {
        info.mode = static_cast<mode_t>(mode);
        EXPECT_EQ(info.isRootOwnedAndProtected(), protectedMode) << std::oct << mode;
    }
    info.mode = 0600;
    // The mode 0600 passes with uid 0, so the owner alone makes this one fail.
    info.uid = 501;
    EXPECT_FALSE(info.isRootOwnedAndProtected());
}

TEST_F(FilesTest, AProtectedFolderIsARealFolderOfRootsThatNoOneElseMayWrite) {
    struct Case {
        const char* name;
        // Run inside the loop, not while the table is built, because each case changes a folder
        // that the loop has just made anew.
        std::function<fs::path()> arrange;
        bool expected;
    };
    const Case cases[] = {
        {"root's, 0755", [&] { return at("folder"); }, true},
        {"root's, 0700",
         [&] {
             chmod(at("folder"), 0700);
             return at("folder");
         },
         true},
        {"group-writable",
         [&] {
             chmod(at("folder"), 0775);
             return at("folder");
         },
         false},
        {"other-writable with the sticky bit",
         [&] {
             // The sticky bit limits who may remove or rename entries, yet anyone can still add
             // one, so the folder does not count as protected.
             chmod(at("folder"), 01777);
             return at("folder");
         },
         false},
        {"another user's",
         [&] {
             chown(at("folder"), 4242, 0);
             return at("folder");
         },
         false},
        {"a link to a protected folder",
         [&] {
             // The target would pass by itself, so the refusal comes from the link.
             fs::create_directory_symlink(at("folder"), at("link"));
             return at("link");
         },
         false},
        {"a file",
         [&] {
             writeText(at("file"), "x");
             return at("file");
         },
         false},
        {"nothing", [&] { return at("missing"); }, false},
    };
    for (const auto& c : cases) {
        // The case before may have changed the folder's mode or owner, or left a link or file.
        // remove_all removes a link itself and takes a missing path as nothing to do.
        fs::remove_all(at("folder"));
        fs::remove_all(at("link"));
        fs::remove_all(at("file"));
        // The helper sets 0755 whatever the umask, so the starting point is the same on every
        // machine.
        mkdir(at("folder"), 0755);
        EXPECT_EQ(isProtectedFolder(c.arrange()), c.expected) << c.name;
    }
}

TEST_F(FilesTest, OpensRefuseALinkAtTheLastComponentAndAreCloseOnExec) {
    writeText(at("file"), "x");
    fs::create_symlink(at("file"), at("link"));
    fs::create_directory(at("folder"));
    fs::create_directory_symlink(at("folder"), at("folder-link"));

    // A descriptor returned by mistake would be closed at once, as the lambda drops the UniqueFd;
    // errnoOf would then give 0 and the comparison fail.
    EXPECT_EQ(errnoOf([&] { open(at("link"), O_RDONLY); }), ELOOP);
    // Linux reports a link where a folder must be as "not a folder".
    EXPECT_EQ(errnoOf([&] { openDirectory(at("folder-link")); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { openDirectory(at("file")); }), ENOTDIR);

    UniqueFd dir = openDirectory(at("folder"));
    EXPECT_EQ(errnoOf([&] { openDirectoryAt(dir.get(), "nothing"); }), ENOENT);
    UniqueFd file = open(at("file"), O_RDONLY);
    // Without the flag, a program started through exec would inherit the descriptor.
    EXPECT_NE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(dir.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(UniqueFdTest, ClosesOnceAndHandsOverOwnership) {
    // The bare number is kept so that it can be asked about after both owners are gone.
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        UniqueFd first(raw);
        UniqueFd second = std::move(first);
        // The source must let go of the descriptor; otherwise two destructors would close the same
        // number, the second perhaps after it had been given to another file.
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
    }
    // This works because nothing is opened in between: a new open could get the same number, and
    // the query would succeed.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FilesTest, MkdirSetsTheExactModeWhateverTheUmask) {
    // This umask would cut 0755 down to 0700 if the mode were left to the mkdir system call alone.
    mode_t previous = ::umask(077);
    mkdir(at("open"), 0755);
    // The third argument asks for missing parents too, and each level made on the way gets the
    // mode given.
    mkdir(at("a/b/c"), 0700, true);
    ::umask(previous);

    EXPECT_EQ(lstat(at("open")).mode, 0755u);
    for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(lstat(at(level)).mode, 0700u) << level;

    // An existing folder is fine with parents and an error without; a file in the way never is.
    EXPECT_NO_THROW(mkdir(at("a/b/c"), 0700, true));
    EXPECT_EQ(errnoOf([&] { mkdir(at("open"), 0755); }), EEXIST);
    writeText(at("file"), "");
    EXPECT_EQ(errnoOf([&] { mkdir(at("file"), 0700, true); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { mkdir(at("missing/x"), 0700); }), ENOENT);

    UniqueFd dir = openDirectory(at("open"));
    mkdirAt(dir.get(), "inner", 0711);
    EXPECT_EQ(lstat(at("open/inner")).mode, 0711u);
}

TEST_F(FilesTest, WriteAtomicReplacesTheFileWholeWithTheModeAndLeavesNoTemporary) {
    // Longer than its replacement on purpose: "new" written over these 28 bytes without truncation
    // would leave 25 old ones behind it.
    writeText(at("state"), "old contents that are longer");
    ::chmod(at("state").c_str(), 0644);
    // Opened before the replacement, so this descriptor stays with the old inode while the name
    // moves on to a new one.
    UniqueFd oldReader = open(at("state"), O_RDONLY);

    // The file takes the mode given here, not the 0644 of the one it replaces.
    writeAtomic(at("state"), toBytes("new"), 0600);

    EXPECT_EQ(readText(at("state")), "new");
    EXPECT_EQ(lstat(at("state")).mode, 0600u);
    // The old file stays whole for a reader that had it open.
    EXPECT_EQ(toString(readAll(oldReader.get(), 1024)), "old contents that are longer");
    EXPECT_EQ(entriesIn(root.path()), 1u);
}

TEST_F(FilesTest, WriteAtomicDefaultModeTakesTheUmaskAndReplacesWhole) {
    writeText(at("state"), "old");
    ::chmod(at("state").c_str(), 0600);
    // A default mode of 0666 less the umask 027 gives the 0640 expected below; the old file's 0600
    // must not carry over.
    const mode_t previous = ::umask(027);
    writeAtomicDefaultMode(at("state"), toBytes("new"));
    ::umask(previous);

    EXPECT_EQ(readText(at("state")), "new");
    EXPECT_EQ(lstat(at("state")).mode, 0640u);
    EXPECT_EQ(entriesIn(root.path()), 1u);
    EXPECT_EQ(errnoOf([&] { writeAtomicDefaultMode(at("missing/state"), toBytes("x")); }), ENOENT);
}

// Opening the name for writing would follow the link and change the target. Putting a new file in
// the name's place replaces the link entry and leaves the target as it was.
TEST_F(FilesTest, WriteAtomicReplacesALinkInsteadOfWritingThroughIt) {
    fs::create_directory(at("elsewhere"));
    writeText(at("elsewhere/target"), "untouched");
    fs::create_symlink(at("elsewhere/target"), at("state"));

    writeAtomic(at("state"), toBytes("mine"), 0600);

    EXPECT_EQ(lstat(at("state")).type, FileType::regular);
    EXPECT_EQ(readText(at("state")), "mine");
    EXPECT_EQ(readText(at("elsewhere/target")), "untouched");
}

TEST_F(FilesTest, FailedWriteAtomicLeavesTheOldEntryAndNoTemporary) {
    fs::create_directory(at("state"));  // a folder cannot be replaced by a file
    // Which errno comes back is left open; what counts is that the call fails, the folder stays
    // and the temporary is gone.
    EXPECT_NE(errnoOf([&] { writeAtomic(at("state"), toBytes("x"), 0600); }), 0);
    EXPECT_TRUE(lstat(at("state")).isDirectory());
    EXPECT_EQ(entriesIn(root.path()), 1u);
    EXPECT_EQ(errnoOf([&] { writeAtomic(at("missing/state"), toBytes("x"), 0600); }), ENOENT);
}

TEST_F(FilesTest, ReadAllEnforcesTheCapAndRefusesLinksAndFolders) {
    writeText(at("file"), std::string(100, 'a'));
    fs::create_symlink(at("file"), at("link"));
    fs::create_directory(at("folder"));

    // The cap is inclusive: 100 bytes fit a cap of 100, while a cap of 99 is an error rather than
    // a shortened result.
    EXPECT_EQ(readAll(at("file"), 100).size(), 100u);
    EXPECT_EQ(errnoOf([&] { readAll(at("file"), 99); }), EFBIG);
    EXPECT_EQ(errnoOf([&] { readAll(at("link"), 1000); }), ELOOP);
    EXPECT_NE(errnoOf([&] { readAll(at("folder"), 1000); }), 0);
    EXPECT_EQ(errnoOf([&] { readAll(at("missing"), 1000); }), ENOENT);

    // A length the file system does not report (as in /proc) is still capped while reading.
    UniqueFd maps = open("/proc/self/maps", O_RDONLY);
    EXPECT_EQ(errnoOf([&] { readAll(maps.get(), 1); }), EFBIG);
}

TEST_F(FilesTest, AppendLineAddsToAnExistingFileOnly) {
    // appendLine does not create the file, so it has to exist first. It adds no newline either;
    // the caller's bytes carry their own.
    createEmptyFile(at("log"), 0600);
    appendLine(at("log"), toBytes("one\n"));
    appendLine(at("log"), toBytes("two\n"));
    EXPECT_EQ(readText(at("log")), "one\ntwo\n");
    EXPECT_EQ(errnoOf([&] { appendLine(at("missing"), toBytes("x\n")); }), ENOENT);
    // The failed append must not have left an empty file behind.
    EXPECT_FALSE(isPresent(at("missing")));
}

TEST_F(FilesTest, CreateEmptyFileIsExclusiveAndRecordsItsCreationTime) {
    // File times come from a coarser kernel clock that can lag a little behind Clock::now(), hence
    // two seconds of slack on both sides.
    auto before = Clock::now() - std::chrono::seconds(2);
    mode_t previous = ::umask(077);
    createEmptyFile(at("log"), 0640);
    ::umask(previous);

    EXPECT_EQ(lstat(at("log")).mode, 0640u);
    EXPECT_EQ(lstat(at("log")).size, 0u);
    EXPECT_EQ(errnoOf([&] { createEmptyFile(at("log"), 0600); }), EEXIST);

    auto created = creationTime(at("log"));
    // ASSERT rather than EXPECT, since the next lines dereference the optional.
    ASSERT_TRUE(created.has_value());
    EXPECT_GE(*created, before);
    EXPECT_LE(*created, Clock::now() + std::chrono::seconds(2));

    // A rename keeps it: the rotation of a log relies on that.
    renamePath(at("log"), at("log.previous"));
    EXPECT_EQ(creationTime(at("log.previous")), created);
    // A missing file gives an empty optional, not an exception.
    EXPECT_FALSE(creationTime(at("log")).has_value());
}

TEST_F(FilesTest, RemoveTreeRemovesEverythingBelowButNeverFollowsALink) {
    fs::create_directories(at("keep/inside"));
    writeText(at("keep/inside/precious"), "x");
    fs::create_directories(at("run/ABC/deeper"));
    writeText(at("run/ABC/config.json"), "{}");
    writeText(at("run/ABC/deeper/more"), "y");
    // Two ways out of the tree, one link to a folder and one to a file; following the first during
    // removal would reach "precious".
    fs::create_directory_symlink(at("keep"), at("run/ABC/escape"));
    fs::create_symlink(at("keep/inside/precious"), at("run/ABC/file-link"));

    UniqueFd run = openDirectory(at("run"));
    // The folder is named relative to an open descriptor of its parent, and the parent itself
    // stays.
    removeTree(run.get(), "ABC");

    EXPECT_FALSE(isPresent(at("run/ABC")));
    EXPECT_TRUE(isPresent(at("run")));
    EXPECT_EQ(readText(at("keep/inside/precious")), "x");

    // A link in place of the folder is removed as a link.
    fs::create_directory_symlink(at("keep"), at("run/DEF"));
    removeTree(run.get(), "DEF");
    EXPECT_FALSE(isPresent(at("run/DEF")));
    EXPECT_TRUE(isPresent(at("keep/inside/precious")));

    // Nothing under that name counts as already removed.
    EXPECT_NO_THROW(removeTree(run.get(), "never-there"));
}

TEST_F(FilesTest, RemoveTreeGoesOnPastAFailureAndReportsIt) {
    // Root may remove anything, so the failure here is a tree deeper than the removal goes.
    fs::path deep = at("deep");
    // Seventy levels below "deep", past the depth at which removeTree gives up; "sibling" lies at
    // the top, where the removal can still do its work.
    for (int level = 0; level < 70; ++level) deep /= "d";
    fs::create_directories(deep);
    writeText(at("deep/sibling"), "z");

    UniqueFd top = openDirectory(root.path());
    // ELOOP here reports the depth limit; the tree holds no links.
    EXPECT_EQ(errnoOf([&] { removeTree(top.get(), "deep"); }), ELOOP);
    EXPECT_FALSE(isPresent(at("deep/sibling")));
    EXPECT_TRUE(isPresent(at("deep")));
}

TEST_F(FilesTest, ChmodAndChownNeverReachThroughALink) {
    writeText(at("target"), "x");
    ::chmod(at("target").c_str(), 0600);
    fs::create_symlink(at("target"), at("link"));

    // The errno is left open; the target's unchanged mode is the point.
    EXPECT_NE(errnoOf([&] { chmod(at("link"), 0666); }), 0);
    EXPECT_EQ(lstat(at("target")).mode, 0600u);

    chmod(at("target"), 0644);
    EXPECT_EQ(lstat(at("target")).mode, 0644u);
    // Giving a file to another user takes root's rights, so the ownership half is skipped
    // otherwise.
    if (::geteuid() == 0) {
        // Unlike chmod, chown on a link succeeds and changes the link's own owner.
        chown(at("link"), 4242, 4242);
        EXPECT_EQ(lstat(at("link")).uid, 4242u);
        EXPECT_EQ(lstat(at("target")).uid, 0u);
    }
}

TEST(FilesPaths, ResolveAbsolutePathsBelowTheSystemRoot) {
    // A plain "/r" / "/Library" would yield "/Library", since an absolute right side replaces the
    // left; resolve has to keep the root in front.
    EXPECT_EQ(resolve("/r", "/Library/PrivilegedHelperTools/x"), fs::path("/r/Library/PrivilegedHelperTools/x"));
    EXPECT_EQ(resolve("/r", "private/var/run"), fs::path("/r/private/var/run"));
    EXPECT_EQ(resolve("/", "/Library"), fs::path("/Library"));
}

}  // namespace
}  // namespace velora::files
