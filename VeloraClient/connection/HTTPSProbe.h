#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Task.h"

// Can HTTPS requests get out, directly or through the core's local proxy? Asks three public test
// pages with the system's HTTP client, in up to three rounds.
namespace velora::HTTPSProbe {

struct Proxy {
    std::int64_t port;
    std::optional<std::string> token;  // the local proxy's password; present (even empty) means used
};

struct Result {
    bool succeeded;
    std::int64_t rounds;              // the round that succeeded, or 3
    std::vector<std::int32_t> codes;  // every request's exit code, rounds in order, each in finishing order

    // The distinct codes, ascending, as user texts joined by "、".
    std::string summary() const;

    friend bool operator==(const Result&, const Result&) = default;
};

// Runs a program with its arguments and gives its exit status; throws when it cannot start. Kept
// beyond the call and called from any thread.
using Runner = std::function<Task<std::int32_t>(std::string, std::vector<std::string>)>;

inline constexpr const char* client = "/usr/bin/curl";

// The three pages, asked in this order in every round.
struct Endpoints {
    std::string noContent = "https://connectivitycheck.gstatic.com/generate_204";
    std::string trace = "https://www.cloudflare.com/cdn-cgi/trace";
    std::string portal = "https://captive.apple.com/hotspot-detect.html";
};

// The client process of one request: "/usr/bin/curl" with a time limit beyond curl's own.
Runner defaultRunner();

// The argument list of one request. With a token, `credentials` is the private client
// configuration file that carries it (the token itself never appears among the arguments).
std::vector<std::string> arguments(const std::string& url, const std::optional<Proxy>& proxy,
                                   const std::string& credentials);

// Up to three rounds of three concurrent requests, `delay` seconds apart (no pause for a negative
// or non-number delay); ends at the first round in which a request exits with 0. Throws the
// runner's error, or CancellationError at the start of a round, after its requests or in a pause.
Task<Result> check(std::optional<Proxy> proxy, double delay = 0.3, Runner runner = defaultRunner(),
                   std::function<void(std::int64_t)> progress = {}, Endpoints endpoints = {});

}  // namespace velora::HTTPSProbe
