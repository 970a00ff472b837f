// Stands in for the helper's proxy store tool, to show how the helper treats the child it runs.
// Run as the tool is: --uid <uid> --system-root <root> <action> <store>. It records what it was
// given in <root>/store-stand-in.{arguments,environment,pid} (entries ended by NUL) and its standard
// input in <root>/store-stand-in.input, and then behaves as <root>/store-stand-in says (the answer
// to "write" is the array of keys it did not write, padded the same way):
//   answer          a proxies dictionary, or for "write" an empty array, exit 0
//   fail            the same answer, exit 3
//   crash           the same answer, then killed by a signal
//   hang            the same answer, then stays 20 s with its output open, exit 0
//   answer-and-wait the same answer with its output closed, then stays 20 s, exit 0
//   size <n>        a proxies dictionary exactly n bytes long, exit 0
//   flood           an answer that never ends
//   nul             an answer with a NUL inside a string, exit 0
//   leave-group     moves itself into the process group of a child of its own (which ends with it),
//                   notes that group in <root>/store-stand-in.group and stays, saying nothing
//   read <path>     reads the file at <path> before it answers
//   verbatim <path> the bytes of the file at <path> as its answer, exit 0
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace {

const std::string prologue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
std::string head = prologue + "<dict>\n<key>Padding</key>\n<string>";
std::string tail = "</string>\n</dict>\n</plist>\n";

void record(const std::string& file, char** entries) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (char** entry = entries; *entry; ++entry) out << *entry << '\0';
}

bool say(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

std::string answerOfSize(std::size_t size) {
    const std::size_t frame = head.size() + tail.size();
    if (size == 0 && head.starts_with(prologue + "<array>")) return prologue + "<array/>\n</plist>\n";
    return head + std::string(size > frame ? size - frame : 0, 'x') + tail;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::string(argv[3]) != "--system-root") return 2;
    const std::string root = argv[4];
    record(root + "/store-stand-in.arguments", argv);
    record(root + "/store-stand-in.environment", environ);
    std::ofstream(root + "/store-stand-in.input", std::ios::binary) << std::cin.rdbuf();
    std::ofstream(root + "/store-stand-in.pid") << ::getpid();
    if (argc > 5 && std::string(argv[argc - 2]) == "write") {
        head = prologue + "<array>\n<string>";
        tail = "</string>\n</array>\n</plist>\n";
    }

    std::ifstream script(root + "/store-stand-in");
    std::string behaviour;
    std::size_t size = 0;
    std::string path;
    script >> behaviour;
    if (behaviour == "size") script >> size;
    if (behaviour == "read" || behaviour == "verbatim") script >> path;
    const std::string answer = answerOfSize(0);
    if (behaviour == "answer") return say(answer) ? 0 : 1;
    if (behaviour == "fail") return say(answer) ? 3 : 1;
    if (behaviour == "crash") {
        say(answer);
        ::raise(SIGKILL);
    }
    if (behaviour == "hang" || behaviour == "answer-and-wait") {
        say(answer);
        if (behaviour == "answer-and-wait") ::close(STDOUT_FILENO);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 0;
    }
    if (behaviour == "size") return say(answerOfSize(size)) ? 0 : 1;
    if (behaviour == "nul") return say(head + std::string("x\0y", 3) + tail) ? 0 : 1;
    if (behaviour == "leave-group") {
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            for (;;) ::pause();
        }
        // The child leads a group of its own, which this process then joins: its own group is left
        // empty.
        if (child < 0 || ::setpgid(child, child) != 0 || ::setpgid(0, child) != 0) return 1;
        std::ofstream(root + "/store-stand-in.group") << child;
        for (;;) ::pause();
    }
    if (behaviour == "read") {
        char byte;
        const int file = ::open(path.c_str(), O_RDONLY);
        return file >= 0 && ::read(file, &byte, 1) >= 0 && say(answer) ? 0 : 1;
    }
    if (behaviour == "verbatim") {
        std::ifstream file(path, std::ios::binary);
        return say(std::string(std::istreambuf_iterator<char>(file), {})) ? 0 : 1;
    }
    if (behaviour == "flood") {
        say(head);
        const std::string padding(4096, 'x');
        while (say(padding)) {
        }
        return 0;
    }
    return 1;
}
