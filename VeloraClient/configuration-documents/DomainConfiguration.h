#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraShared/DNS/DNSBackupEndpoint.h"
#include "runtime/Bytes.h"

namespace velora {

class JsonValue;

// Where the service lives: the login origins in the order they are tried, the shop and website
// origins, the optional routing-rules and update addresses, and the DNS-over-HTTPS backups. Only
// ever decoded; whoever keeps a copy keeps the document's bytes.
class DomainConfiguration {
public:
    struct Endpoint {
        std::string name;  // empty when the document gives none
        std::string url;   // an origin

        friend bool operator==(const Endpoint&, const Endpoint&) = default;
    };

    // The decoder's own refusal: too large, no or too many login origins, or an origin that breaks
    // the origin rule.
    class Invalid : public std::exception, public CodedError {
    public:
        enum class Case { configuration };

        Case which() const { return Case::configuration; }
        const char* what() const noexcept override { return "invalid domain configuration"; }
        std::string errorDomain() const override { return "VeloraClient.DomainConfiguration.Invalid"; }
        std::int64_t errorCode() const override { return static_cast<std::int64_t>(which()); }
        friend bool operator==(const Invalid&, const Invalid&) { return true; }
    };

    static constexpr std::size_t maximumBytes = 262'144;
    static constexpr std::size_t maximumLoginDomains = 32;

    // Bytes in, a configuration out. Throws Invalid, or JsonError for malformed text (JSON5
    // accepted), a missing required key or a value of the wrong type. Never a partial result.
    static DomainConfiguration decode(ByteView data);

    // The copy in the application's resources when it decodes, else the built-in document.
    // Computed on first use, then the same for the life of the process.
    static const DomainConfiguration& bootstrap();

    // The built-in document's bytes (its hosts are settings of the build).
    static std::string builtInDocument();

    const std::vector<Endpoint>& loginDomains() const { return loginDomains_; }
    const std::string& shopURL() const { return shopURL_; }
    const std::string& websiteURL() const { return websiteURL_; }
    const std::optional<std::string>& routingRulesURL() const { return routingRulesURL_; }
    const std::optional<std::string>& macUpdateURL() const { return macUpdateURL_; }
    const std::vector<DNSBackupEndpoint>& dnsBackup() const { return dnsBackup_; }

    friend bool operator==(const DomainConfiguration&, const DomainConfiguration&) = default;

private:
    explicit DomainConfiguration(const JsonValue& document);

    // The origin rule: http or https, a host, no user, password, query or fragment (not even
    // empty ones), a path of "" or "/" kept as written. Throws Invalid.
    static std::string origin(std::string_view text);
    // The HTTPS file rule: https, a host, no user, password or fragment, no white space; path,
    // query and port kept. Absent for anything else.
    static std::optional<std::string> httpsFileURL(std::string_view text);

    static Endpoint endpoint(const JsonValue& entry);

    std::vector<Endpoint> loginDomains_;
    std::string shopURL_;
    std::string websiteURL_;
    std::optional<std::string> routingRulesURL_;
    std::optional<std::string> macUpdateURL_;
    std::vector<DNSBackupEndpoint> dnsBackup_;
};

}  // namespace velora
