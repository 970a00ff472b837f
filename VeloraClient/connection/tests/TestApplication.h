#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velora::testing {

// A copy of the test application bundle under a test's system root, made the main bundle of this
// process. Its installation script can be the real one (installing under the root) or a recording
// stand-in.
class TestApplication {
public:
    TestApplication(const std::filesystem::path& systemRoot, const std::string& name = "Velora.app");

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path contents() const { return path_ / "Contents"; }
    std::filesystem::path script() const { return contents() / "Resources/install-service.sh"; }
    std::filesystem::path core() const;
    std::filesystem::path helperCopy() const { return contents() / "Library/Helpers/VeloraHelper"; }
    std::filesystem::path mainExecutable() const { return contents() / "MacOS/VeloraClient"; }

    // The real script, run with the system root added to its arguments.
    void useRealScript();
    // A script that appends its arguments (each ended by a NUL byte, one run per line) to
    // runs(), then waits while the file hold() exists, then exits with `status`.
    void useRecordingScript(int status);
    std::vector<std::vector<std::string>> runs() const;
    std::filesystem::path hold() const { return systemRoot_ / "hold"; }

    // Changes one byte before the signature, which then no longer matches.
    static void tamper(const std::filesystem::path& file);

private:
    std::filesystem::path systemRoot_;
    std::filesystem::path path_;
};

}  // namespace velora::testing
