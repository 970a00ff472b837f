#include "testsupport/ChildBody.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>

namespace velora::testing {
namespace {

constexpr std::string_view marker = "--velora-child-body";

std::map<std::string, ChildBody::Function, std::less<>>& bodies() {
    static std::map<std::string, ChildBody::Function, std::less<>> registered;
    return registered;
}

std::vector<std::string> commandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> words;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        words.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return words;
}

[[noreturn]] void finish(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

// Runs the body the command line names before any test starts (after every body has registered,
// which happens while the program initialises) and ends the program with its result.
class Dispatcher : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        const auto words = commandLine();
        if (words.size() < 3 || words[1] != marker) return;
        const auto body = bodies().find(words[2]);
        if (body == bodies().end()) {
            std::cerr << "no child body named " << words[2] << " in this test program\n";
            finish(126);
        }
        int code = 1;
        try {
            code = body->second(ChildBody::Arguments(words.begin() + 3, words.end()));
        } catch (const std::exception& error) {
            std::cerr << "child body " << words[2] << ": " << error.what() << "\n";
        } catch (...) {
            std::cerr << "child body " << words[2] << " threw\n";
        }
        finish(code);
    }
};

}  // namespace

ChildBody::ChildBody(const char* name, Function function) : name_(name) {
    // GoogleTest owns its listeners.
    static const bool listening = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(std::make_unique<Dispatcher>().release());
        return true;
    }();
    (void)listening;
    if (!bodies().emplace(name, function).second) {
        std::cerr << "two child bodies are named " << name << "\n";
        std::abort();
    }
}

ChildProgram ChildBody::program(Arguments arguments) const {
    ChildProgram program;
    // Through the process's own link, which the child may follow whoever it has become, also where
    // that user cannot reach the test program's folder.
    program.argv = {"/proc/self/exe", std::string(marker), name_};
    program.argv.insert(program.argv.end(), arguments.begin(), arguments.end());
    return program;
}

}  // namespace velora::testing
