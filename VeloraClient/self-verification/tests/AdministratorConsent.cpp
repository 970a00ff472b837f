// An administrator who always consents, for the installation's test on a machine without a polkit
// agent. Two roles, by the name it is started under:
//   velora-consent <consent folder> <uid> <program> [arguments]: runs the program as the user, in a
//     mount namespace of its own where /usr/bin also shows the consent folder's "pkexec";
//   pkexec <program> [arguments]: that "pkexec" (a setuid-root copy of this program), which runs
//     the program as root without asking.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

int fail(const char* what) {
    std::perror(what);
    return 126;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view name = argv[0];
    if (name.ends_with("pkexec")) {
        if (argc < 2) return 127;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
            return fail("consent");
        ::execv(argv[1], argv + 1);
        return fail(argv[1]);
    }
    if (argc < 4) {
        std::fputs("usage: velora-consent <consent folder> <uid> <program> [arguments]\n", stderr);
        return 2;
    }
    const std::string lower = std::string("lowerdir=") + argv[1] + ":/usr/bin";
    const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, lower.c_str()) != 0)
        return fail("mount namespace");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        return fail("user");
    ::execv(argv[3], argv + 3);
    return fail(argv[3]);
}
