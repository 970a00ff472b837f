/*
 * Pins the helper's installed paths and checks the requirement text derived from signed files. The
 * fixture makes its copies from the running test program, and the tests compare intact, tampered,
 * unsigned and missing files with validation on and off.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "VeloraShared/HelperConstants/SigningIdentity.h"
#include "platform/codesign/testing/SignedCopies.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

TEST(HelperConstants, PathsJoinTheFolderAndTheLabel) {
    const std::string directory = "/Library/PrivilegedHelperTools/" + std::string(HelperConstants::label);
    const std::pair<std::string_view, std::string> joined[] = {
        {HelperConstants::label, "com.tesmora.mac.vpnhelper"},
        {HelperConstants::directory, directory},
        {HelperConstants::manifest, directory + "/policy.plist"},
        {HelperConstants::executable, directory + "/VeloraHelper"},
        {HelperConstants::core, directory + "/sing-box"},
        {HelperConstants::legacySocket, directory + "/legacy.sock"},
        {HelperConstants::version, "2"},
    };
    for (const auto& [constant, expected] : joined) EXPECT_EQ(constant, expected);
    // 31 characters of parent folder, 25 of label and 12 of "/legacy.sock" make 68. Unix socket
    // addresses have room for only a short path, so its length matters.
    EXPECT_EQ(HelperConstants::legacySocket.size(), 68u);
}

class SigningIdentityFiles : public ::testing::Test {
protected:
    fs::path signedCopy() const { return copies.signedCopy(); }
    fs::path tamperedCopy() const { return copies.tamperedCopy(); }
    fs::path unsignedCopy() const { return copies.unsignedCopy(); }

    // Must be declared before `copies`, which is built from its path; members are initialized in
    // declaration order and destroyed in reverse.
    testing::TempRoot root;
    testing::SignedCopies copies{"/proc/self/exe", root.path()};
};

TEST_F(SigningIdentityFiles, SignedFileGivesAStableLowerCaseCdhashText) {
    const std::string text = SigningIdentity::requirement(signedCopy());
    EXPECT_EQ(SigningIdentity::requirement(signedCopy()), text);
    EXPECT_EQ(SigningIdentity::requirement(signedCopy(), false), text);
    // Nine characters of prefix, 64 hex digits for a 32-byte hash and the closing quote: 74 in
    // all.
    ASSERT_EQ(text.size(), 9u + 64u + 1u);
    EXPECT_EQ(text.substr(0, 9), "cdhash H\"");
    EXPECT_EQ(text.back(), '"');
    for (const char c : text.substr(9, 64)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
}

TEST_F(SigningIdentityFiles, TamperedFileYieldsItsTextOnlyWithoutValidation) {
    // Tampering leaves the recorded signature in place, so without validation the text equals that
    // of the intact copy.
    EXPECT_EQ(SigningIdentity::requirement(tamperedCopy(), false), SigningIdentity::requirement(signedCopy()));
    EXPECT_THROW(SigningIdentity::requirement(tamperedCopy(), true), SigningIdentity::SigningError);
    // Omitting the argument must behave like passing true.
    EXPECT_THROW(SigningIdentity::requirement(tamperedCopy()), SigningIdentity::SigningError);
}

TEST_F(SigningIdentityFiles, UnsignedOrMissingFileIsInvalid) {
    // Skipping validation does not help here, as there is no signature to take a hash from.
    for (const bool validate : {true, false}) {
        EXPECT_THROW(SigningIdentity::requirement(unsignedCopy(), validate), SigningIdentity::SigningError);
        EXPECT_THROW(SigningIdentity::requirement(copies.missing(), validate), SigningIdentity::SigningError);
    }
}

}  // namespace
}  // namespace velora
