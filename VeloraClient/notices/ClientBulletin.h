#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraClient/notices/BulletinText.h"
#include "VeloraClient/texts-and-diagnostics/CodedError.h"

namespace velora {

// The client information the vendor publishes: whether a newer build exists for this platform,
// what it needs, where its installers are and its release notes. Nothing in a document is believed
// before it has passed every limit of `decode`.
class ClientBulletin {
public:
    // The document is unacceptable (`format`), or the server's answer was not a successful HTTP
    // answer (`response`).
    class Invalid : public std::exception, public CodedError {
    public:
        enum Case { format, response };
        explicit Invalid(Case value) : value_(value) {}
        Case value() const { return value_; }
        const char* what() const noexcept override;
        std::string errorDomain() const override { return "VeloraClient.ClientBulletin.Invalid"; }
        std::int64_t errorCode() const override { return value_; }
        friend bool operator==(const Invalid& a, const Invalid& b) { return a.value_ == b.value_; }

    private:
        Case value_;
    };

    // The offered build.
    struct Update {
        std::string version;
        std::string minimumMacOS;
        // Processor name ("arm64" or "x86_64") -> installer address.
        std::map<std::string, std::string> downloads;
        BulletinText notes;

        // The installer address for the processor, when there is an acceptable one.
        std::optional<std::string> download(std::string_view architecture) const;
        // The offer is newer than the running build, fits the running system and has an installer
        // for the processor.
        bool isAvailable(std::string_view currentVersion, std::string_view systemVersion,
                         std::string_view architecture) const;

        friend bool operator==(const Update&, const Update&) = default;

    private:
        static bool supports(std::string_view system, std::string_view minimum);
    };

    static constexpr std::size_t maximumBytes = 262'144;
    static constexpr std::size_t maximumNoteCharacters = 20'000;

    // Throws Invalid::format for a document over the size limit, another schema or an update that
    // breaks a limit, and the JSON reader's JsonError, unchanged, for one that cannot be read.
    static ClientBulletin decode(std::string_view bytes);

    // The address rebuilt from its parts when it is "https" exactly, with a host and without user,
    // password or fragment (an empty one counts); port, path and query are kept.
    static std::optional<std::string> httpsURL(std::string_view text);

    std::int64_t schemaVersion = 0;
    std::optional<Update> update;

    friend bool operator==(const ClientBulletin&, const ClientBulletin&) = default;
};

}  // namespace velora
