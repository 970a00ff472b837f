#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "platform/json/JsonValue.h"

namespace velora {

// The website announcement that an accepted login reply carries as "ann": what the service
// published, the text to show and when it was published. Every record that exists has a
// non-blank body and texts of at most 262,144 UTF-8 bytes.
class WebsiteAnnouncement {
public:
    class Invalid : public std::exception, public CodedError {
    public:
        enum Case { format };
        explicit Invalid(Case value = format) : value_(value) {}
        Case value() const { return value_; }
        const char* what() const noexcept override { return "unusable website announcement"; }
        std::string errorDomain() const override { return "VeloraClient.WebsiteAnnouncement.Invalid"; }
        std::int64_t errorCode() const override { return value_; }

    private:
        Case value_;
    };

    static constexpr std::size_t maximumTextBytes = 262'144;

    // Reads an announcement object. Throws Invalid::format when a text is too long or the body is
    // blank, and JsonError(typeMismatch) when the value is no object or "date", "content" or
    // "markdown" holds something other than a string or null.
    static WebsiteAnnouncement decode(const JsonValue& object);
    // "content" always, "id" (as a string), "date" and "markdown" when present.
    nlohmann::json toJson() const;

    const std::optional<std::string>& id() const { return id_; }
    const std::optional<std::string>& date() const { return date_; }
    const std::string& content() const { return content_; }
    const std::optional<std::string>& markdown() const { return markdown_; }

    // Whether content has anything but white space; the body is then HTML.
    bool usesHTML() const;
    // content when it is HTML, else markdown, else "".
    const std::string& body() const;
    // "yyyy-MM-dd HH:mm:ss" in UTC, else an internet date and time without fraction; computed on
    // every call.
    std::optional<std::chrono::sys_seconds> publicationDate() const;

    friend bool operator==(const WebsiteAnnouncement&, const WebsiteAnnouncement&) = default;

private:
    WebsiteAnnouncement() = default;

    std::optional<std::string> id_;
    std::optional<std::string> date_;
    std::string content_;
    std::optional<std::string> markdown_;
};

}  // namespace velora
