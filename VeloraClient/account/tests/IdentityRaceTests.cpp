/*
 * Forks two children that block on a shared pipe, releases them by closing its write end, and
 * collects one line from each through a pipe of its own. The same routine runs for five rounds on
 * a file keychain and once on a Secret Service. Afterwards the parent opens the keychain itself
 * and compares the stored item with what the children reported.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "VeloraClient/account/InstallationIdentityStore.h"
#include "platform/crypto/Random.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/TempRoot.h"

// Two processes look up the installation identity at the same moment against one keychain: both
// must end with the one identifier that was stored first.
namespace velora {
namespace {

struct Pipe {
    // The value -1 marks an end that is not open, so the destructor does not close a descriptor a
    // second time after closeWrite.
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    void closeWrite() {
        ::close(write);
        write = -1;
    }
};

std::string readAll(int fd) {
    std::string out;
    char buffer[256];
    // Reading ends at end of file, which comes only when every process has closed the write end.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// Each child waits at the start line, looks the identity up and writes "<sealed> <code>".
std::vector<std::string> raceTwoLookups(const std::function<std::shared_ptr<Keychain>()>& keychain, const Bytes& key) {
    Pipe start;
    Pipe results[2];
    std::vector<std::unique_ptr<testing::ForkedChild>> children;
    for (auto& result : results) {
        // The child works on its own copy of these pipes. It must close its copy of the start
        // pipe's write end, or its read would wait for itself forever.
        children.push_back(std::make_unique<testing::ForkedChild>(::getuid(), ::getgid(), [&] {
            ::close(start.write);
            char go;
            // Nothing is ever written to the start pipe, so a return of 0 is the signal to go.
            // Exit code 2 means the start failed and 3 a short write.
            if (::read(start.read, &go, 1) != 0) return 2;
            // The keychain is made after the fork, so the children share the stored data and no
            // live keychain object.
            auto store = InstallationIdentityStore::onKeychain(keychain(), nullptr, key);
            const std::string line = store.encryptedValue() + " " + store.deviceCode();
            return ::write(result.write, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3;
        }));
    }
    start.closeWrite();  // both children leave the start line together
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 2; ++i) {
        // Waiting before reading works because a line is only 93 bytes and fits in the pipe;
        // output larger than the pipe's buffer would block the child.
        EXPECT_TRUE(children[i]->wait(std::chrono::seconds(30)).succeeded());
        // The parent's own write end has to go first, or readAll would never see the end. The
        // second child also holds the first pipe's write end, so the first read may last until
        // that child exits.
        results[i].closeWrite();
        lines.push_back(readAll(results[i].read));
    }
    return lines;
}

TEST(IdentityRace, TwoProcessesOnOneFileKeychainSettleOnOneIdentity) {
    const testing::TempRoot root;
    const Bytes key = crypto::randomBytes(32);
    const auto folder = root.path() / "keychain";
    for (int round = 0; round < 5; ++round) {
        // Both children get the same key; without it the loser could not open the winner's stored
        // text.
        const auto lines = raceTwoLookups([&] { return std::make_shared<testing::FileKeychain>(folder); }, key);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], lines[1]);
        testing::FileKeychain keychain(folder);
        const auto stored = keychain.copy(InstallationIdentityStore::service, InstallationIdentityStore::account);
        // A line is 88 sealed characters, a space and a 4-character code, so position 89 is where
        // the code starts.
        EXPECT_EQ(toString(*stored.data) + " " + lines[0].substr(89), lines[0]);
        EXPECT_EQ(keychain.itemCount(), 1u);
        EXPECT_EQ(keychain.label(InstallationIdentityStore::service, InstallationIdentityStore::account),
                  "Tesmora Installation Identity");
        // Without the removal, later rounds would find a stored identity and there would be
        // nothing to race for.
        ASSERT_EQ(keychain.remove(InstallationIdentityStore::service, InstallationIdentityStore::account),
                  KeychainStatus::success);
    }
}

// Under scripts/keyring-run.
TEST(IdentityRaceSecretService, TwoProcessesOnOneSecretServiceSettleOnOneIdentity) {
    const testing::TempRoot root;
    const Bytes key = crypto::randomBytes(32);
    const auto lockFile = root.path() / "keychain.lock";
    const auto lines = raceTwoLookups([&] { return std::make_shared<SecretServiceKeychain>(lockFile); }, key);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(lines[0].size(), 88u + 1 + 4);
    SecretServiceKeychain keychain(lockFile);
    const auto stored = keychain.copy(InstallationIdentityStore::service, InstallationIdentityStore::account);
    ASSERT_EQ(stored.status, KeychainStatus::success);
    EXPECT_EQ(toString(*stored.data), lines[0].substr(0, 88));
}

}  // namespace
}  // namespace velora
