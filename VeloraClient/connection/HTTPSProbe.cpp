/*
 * Runs curl as a child process to learn whether HTTPS gets out, and turns its exit codes into user
 * texts. `check` puts the proxy token, if there is one, into a temporary configuration file,
 * builds an argument list per page with `arguments`, and lets the runner start the requests of a
 * round side by side. Exit codes gather across rounds until one is 0 or three rounds are over. The
 * file lives as long as the `check` call, since each round hands its path to curl again.
 */
#include "VeloraClient/connection/HTTPSProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/process/RunProcess.h"
#include "runtime/CurrentTask.h"
#include "runtime/TaskGroup.h"
#include "runtime/UniqueFd.h"

namespace velora::HTTPSProbe {
namespace {

// The proxy credentials in a client configuration file of their own, in a private folder that is
// removed with the file when the probe ends, whichever way it ends.
class CredentialsFile {
public:
    explicit CredentialsFile(const std::string& token) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::filesystem::path base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path();
        std::string pattern = (base / "velora-probe-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder_ = pattern;
        path_ = folder_ / "curl.conf";
        // O_EXCL refuses a file that already exists and O_NOFOLLOW a symbolic link at that name;
        // the mode lets the owner alone read and write.
        UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (!file) {
            // The destructor does not run for an object whose constructor throws, so the folder is
            // removed by hand. `errno` is saved first because the removal may change it.
            int error = errno;
            std::filesystem::remove_all(folder_);
            throw std::system_error(error, std::generic_category(), "open");
        }
        std::string line = "proxy-user = \"tesmora:";
        // curl reads a backslash inside a quoted value as an escape, so backslashes and quotes get
        // one in front: the token a"b is written as a\"b.
        for (char c : token) {
            if (c == '\\' || c == '"') line += '\\';
            line += c;
        }
        line += "\"\n";
        if (::write(file.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            int error = errno;
            std::filesystem::remove_all(folder_);
            throw std::system_error(error, std::generic_category(), "write");
        }
    }
    ~CredentialsFile() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    CredentialsFile(const CredentialsFile&) = delete;
    CredentialsFile& operator=(const CredentialsFile&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

std::string codeText(std::int32_t code) {
    switch (code) {
        case 6:
            return L10n::text("域名解析失败");
        case 7:
            return L10n::text("连接被拒绝或不可达");
        case 16:
            return L10n::text("HTTP/2 传输异常");
        case 22:
            return L10n::text("检测站返回错误");
        case 28:
            return L10n::text("连接超时");
        case 35:
            return L10n::text("TLS 握手失败");
        case 52:
        case 56:
            return L10n::text("连接被中断");
        case 60:
            return L10n::text("证书验证失败");
        default:
            return L10n::text("网络请求失败（", arg(code), "）");
    }
}

// Whole nanoseconds of a pause; none for a negative or non-number delay, the longest sleep for one
// too large to count.
std::chrono::nanoseconds pauseOf(double delay) {
    // Written as a negation so that NaN, for which `delay > 0` is false, also gives no pause.
    if (!(delay > 0)) return std::chrono::nanoseconds(0);
    const double nanoseconds = std::floor(delay * 1e9);
    // Beyond this bound the cast to a signed 64-bit integer could overflow. A delay of 0.25 gives
    // 250,000,000 ns; 1e10 seconds would be 1e19 ns and gives the longest pause.
    if (nanoseconds >= 9.2e18) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

}  // namespace

std::string Result::summary() const {
    // The set removes repeats and sorts: codes 28, 6, 28 become the texts for 6 and 28. Without
    // codes the summary is empty.
    std::set<std::int32_t> distinct(codes.begin(), codes.end());
    std::string text;
    for (std::int32_t code : distinct) {
        if (!text.empty()) text += "、";
        text += codeText(code);
    }
    return text;
}

Runner defaultRunner() {
    return [](std::string path, std::vector<std::string> arguments) -> Task<std::int32_t> {
        return process::runProcess(std::move(path), std::move(arguments), std::chrono::seconds(10));
    };
}

std::vector<std::string> arguments(const std::string& url, const std::optional<Proxy>& proxy,
                                   const std::string& credentials) {
    // `--fail` turns an HTTP error status into exit code 22; without it an error page would count
    // as success.
    std::vector<std::string> list{"--http1.1", "--silent", "--fail", "--connect-timeout", "3", "--max-time", "6"};
    if (!proxy) {
        // The empty proxy and the `*` exemption override proxy settings from the environment, so
        // the request goes out directly.
        list.insert(list.end(), {"--proxy", "", "--noproxy", "*"});
    } else {
        // The empty exemption list overrides one from the environment, which could otherwise lead
        // the request past the local proxy.
        list.insert(list.end(), {"--noproxy", "", "--proxy", "http://127.0.0.1:" + std::to_string(proxy->port)});
        if (proxy->token) list.insert(list.end(), {"--config", credentials});
    }
    list.insert(list.end(), {url, "--output", "/dev/null"});
    return list;
}

Task<Result> check(std::optional<Proxy> proxy, double delay, Runner runner, std::function<void(std::int64_t)> progress,
                   Endpoints endpoints) {
    std::optional<CredentialsFile> credentials;
    if (proxy && proxy->token) credentials.emplace(*proxy->token);
    const std::string credentialsPath = credentials ? credentials->path() : std::string();
    std::vector<std::int32_t> codes;
    for (std::int64_t round = 1; round <= 3; ++round) {
        checkCancellation();
        if (progress) progress(round);
        std::vector<std::vector<std::string>> lists;
        for (const std::string* url : {&endpoints.noContent, &endpoints.trace, &endpoints.portal})
            lists.push_back(arguments(*url, proxy, credentialsPath));
        auto roundCodes = co_await withTaskGroup<std::int32_t>([&](auto& group) -> Task<std::vector<std::int32_t>> {
            for (const auto& list : lists) {
                group.add([&runner, list]() -> Task<std::int32_t> {
                    std::string path = client;
                    std::vector<std::string> copy = list;
                    co_return co_await runner(std::move(path), std::move(copy));
                });
            }
            // Collects all the codes even after one request has exited with 0, so a round takes as
            // long as its slowest request.
            std::vector<std::int32_t> finished;
            while (auto code = co_await group.next()) finished.push_back(*code);
            co_return finished;
        });
        // Without this check, a cancellation during the requests could still end in an ordinary
        // result.
        checkCancellation();
        codes.insert(codes.end(), roundCodes.begin(), roundCodes.end());
        // One 0 is enough: 28, 0, 6 succeeds, and the result still carries all three codes.
        if (std::find(roundCodes.begin(), roundCodes.end(), 0) != roundCodes.end())
            co_return Result{true, round, std::move(codes)};
        if (round < 3) co_await sleepFor(pauseOf(delay));
    }
    co_return Result{false, 3, std::move(codes)};
}

}  // namespace velora::HTTPSProbe
