#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"

namespace velora {
class UserDefaults;
}

// The user's own list of domains that go through the proxy: its settings key, the stored list
// read back, and the parser that turns the user's text into normalised domains.
namespace velora::CustomProxyDomains {

inline constexpr const char* key = "customProxyDomains";
inline constexpr std::size_t maximumTextBytes = 131'072;
inline constexpr std::size_t maximumDomains = 1'000;

// The first line that failed (counted from 1), or 0 when the whole text was refused for its size.
class Invalid : public std::exception, public CodedError, public LocalizedError {
public:
    enum class Case { line };

    explicit Invalid(std::int64_t line) : line_(line) {}

    Case which() const { return Case::line; }
    std::int64_t line() const { return line_; }
    const char* what() const noexcept override { return "invalid custom proxy domain"; }
    std::optional<std::string> errorDescription() const override;
    std::string errorDomain() const override { return "VeloraClient.CustomProxyDomains.Invalid"; }
    std::int64_t errorCode() const override { return static_cast<std::int64_t>(which()); }

private:
    std::int64_t line_;
};

// The user's text as a list of lower-cased domains in the order first written, each once. Blank
// lines are skipped; the first bad line, or a line past the 1,000th domain, throws Invalid.
std::vector<std::string> parse(std::string_view text);

// The list stored under `key` in the standard settings, parsed again; empty when nothing usable is
// stored (one bad entry drops the whole list).
std::vector<std::string> saved();
std::vector<std::string> saved(const UserDefaults& defaults);

}  // namespace velora::CustomProxyDomains
