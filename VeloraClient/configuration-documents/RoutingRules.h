#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "runtime/Bytes.h"

namespace velora {

// The routing rules of the automatic mode: which domain suffixes go through the proxy and which
// suffixes and ranges go direct. Fields are named as the document's keys. Only ever decoded;
// whoever keeps a copy keeps the document's bytes.
class RoutingRules {
public:
    // A document the rules refuse, or a download reply the store cannot use.
    class Invalid : public std::exception, public CodedError {
    public:
        enum class Case { format };

        Case which() const { return Case::format; }
        const char* what() const noexcept override { return "invalid routing rules"; }
        std::string errorDomain() const override { return "VeloraClient.RoutingRules.Invalid"; }
        std::int64_t errorCode() const override { return static_cast<std::int64_t>(which()); }
        friend bool operator==(const Invalid&, const Invalid&) { return true; }
    };

    static constexpr std::size_t maxBytes = 8'388'608;
    static constexpr std::size_t maximumEntries = 100'000;

    RoutingRules(std::int64_t version, std::string revision, std::string updated_at, std::int64_t update_interval_hours,
                 std::vector<std::string> proxy_domain_suffix, std::vector<std::string> direct_domain_suffix,
                 std::vector<std::string> direct_ip_cidr);

    // Bytes in (strict JSON), rules out. Throws Invalid for the size bound and every rule, or
    // JsonError for malformed text, a missing key, a wrong type or a number that is no integer.
    static RoutingRules decode(ByteView data);

    // The copy in the application's resources, when it decodes; computed on first use, absence
    // included, and then the same for the life of the process.
    static const std::optional<RoutingRules>& bundled();

    std::int64_t version() const { return version_; }
    const std::string& revision() const { return revision_; }
    const std::string& updated_at() const { return updated_at_; }
    std::int64_t update_interval_hours() const { return update_interval_hours_; }
    const std::vector<std::string>& proxy_domain_suffix() const { return proxy_domain_suffix_; }
    const std::vector<std::string>& direct_domain_suffix() const { return direct_domain_suffix_; }
    const std::vector<std::string>& direct_ip_cidr() const { return direct_ip_cidr_; }

    friend bool operator==(const RoutingRules&, const RoutingRules&) = default;

private:
    void validate() const;

    std::int64_t version_;
    std::string revision_;
    std::string updated_at_;
    std::int64_t update_interval_hours_;
    std::vector<std::string> proxy_domain_suffix_;
    std::vector<std::string> direct_domain_suffix_;
    std::vector<std::string> direct_ip_cidr_;
};

}  // namespace velora
