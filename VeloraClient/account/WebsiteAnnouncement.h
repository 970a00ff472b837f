#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velora {

// The website announcement that an accepted login reply carries under "ann".
struct WebsiteAnnouncement {
    class Invalid : public std::exception {
    public:
        enum Case { format };
        explicit Invalid(Case value = format) : value_(value) {}
        Case value() const { return value_; }
        const char* what() const noexcept override { return "website announcement: format"; }

    private:
        Case value_;
    };

    static constexpr std::size_t maximumTextBytes = 262'144;

    std::optional<std::string> id;
    std::optional<std::string> date;
    std::string content;
    std::optional<std::string> markdown;

    // Throws Invalid for a broken limit or an empty body, and the JSON reader's type error when
    // "date", "content" or "markdown" holds another type than a string or null.
    static WebsiteAnnouncement decode(const nlohmann::json& object);

    // Whether `content` (HTML) holds anything but white space; `body` is the text to show.
    bool usesHTML() const;
    const std::string& body() const;

    friend bool operator==(const WebsiteAnnouncement&, const WebsiteAnnouncement&) = default;
};

}  // namespace velora
