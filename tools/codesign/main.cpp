// The build's signing tool.
//   codesign sign <file>...        append (or renew) the code-directory trailer
//   codesign requirement <file>    print the requirement text of a validly signed file
#include <cstdio>
#include <exception>
#include <string_view>

#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Signer.h"

namespace {

int usage() {
    std::fputs("usage: codesign sign <file>...\n       codesign requirement <file>\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    if (command == "sign") {
        try {
            for (int i = 2; i < argc; ++i) velora::codesign::signFile(argv[i]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "codesign: %s\n", error.what());
            return 1;
        }
        return 0;
    }
    if (command == "requirement" && argc == 3) {
        const auto hash = velora::codesign::codeDirectoryHash(argv[2], true);
        if (!hash) {
            std::fprintf(stderr, "codesign: %s is not validly signed\n", argv[2]);
            return 1;
        }
        std::printf("%s\n", velora::codesign::Requirement(*hash).text().c_str());
        return 0;
    }
    return usage();
}
