#include "VeloraClient/connection/tests/TestApplication.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/bundle/Bundle.h"

namespace velora::testing {

namespace fs = std::filesystem;

namespace {

void writeScript(const fs::path& path, const std::string& body) {
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
}

// Single quotes for a shell word; the test's own paths never hold one.
std::string quoted(const fs::path& path) {
    if (path.string().find('\'') != std::string::npos) throw std::invalid_argument("quote in a test path");
    return "'" + path.string() + "'";
}

}  // namespace

TestApplication::TestApplication(const fs::path& systemRoot, const std::string& name)
    : systemRoot_(systemRoot), path_(systemRoot / "Applications" / name) {
    fs::create_directories(path_.parent_path());
    fs::copy(VELORA_TEST_BUNDLE, path_, fs::copy_options::recursive);
    bundle::setMainBundleFolder(path_);
}

fs::path TestApplication::core() const {
    return contents() / "Resources/VeloraClient_VeloraClient.bundle/Core/sing-box";
}

void TestApplication::useRealScript() {
    const fs::path real = contents() / "Resources/install-service-real.sh";
    fs::rename(script(), real);
    writeScript(script(), "exec /bin/sh " + quoted(real) + " --root " + quoted(systemRoot_) + " \"$@\"\n");
}

void TestApplication::useRecordingScript(int status) {
    writeScript(script(), "printf '%s\\0' \"$@\" >> " + quoted(systemRoot_ / "runs") + "\necho >> " +
                              quoted(systemRoot_ / "runs") + "\nwhile [ -e " + quoted(hold()) +
                              " ]; do sleep 0.01; done\nexit " + std::to_string(status) + "\n");
}

std::vector<std::vector<std::string>> TestApplication::runs() const {
    std::ifstream in(systemRoot_ / "runs", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<std::string>> result;
    std::vector<std::string> current;
    std::string field;
    for (char c : text) {
        if (c == '\0') {
            current.push_back(field);
            field.clear();
        } else if (c == '\n' && field.empty()) {
            result.push_back(current);
            current.clear();
        } else {
            field.push_back(c);
        }
    }
    return result;
}

void TestApplication::tamper(const fs::path& file) {
    std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
    stream.seekg(100);
    const char byte = static_cast<char>(stream.get());
    stream.seekp(100);
    stream.put(static_cast<char>(byte ^ 0x5a));
}

}  // namespace velora::testing
