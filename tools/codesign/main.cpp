// The build's signing tool.
//   codesign sign <file>...        append (or renew) the code-directory trailer
//   codesign requirement <file>... print the requirement text of each validly signed file, a line
//                                  each in the order given; nothing when any file is not
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Signer.h"

namespace {

int usage() {
    std::fputs("usage: codesign sign <file>...\n       codesign requirement <file>...\n", stderr);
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
    if (command == "requirement") {
        // All or nothing: a caller that reads the lines in order never takes one file's text for another's.
        std::string texts;
        for (int i = 2; i < argc; ++i) {
            const auto hash = velora::codesign::codeDirectoryHash(argv[i], true);
            if (!hash) {
                std::fprintf(stderr, "codesign: %s is not validly signed\n", argv[i]);
                return 1;
            }
            texts += velora::codesign::Requirement(*hash).text() + "\n";
        }
        std::fputs(texts.c_str(), stdout);
        return 0;
    }
    return usage();
}
