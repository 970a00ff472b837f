#include "VeloraClient/account/AccountJson.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json/JsonReader.h"

namespace velora::AccountJson {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

nlohmann::json parse(std::string_view text, std::size_t maximumBytes) {
    try {
        return JsonReader::parse(text, maximumBytes);
    } catch (const nlohmann::json::parse_error& error) {
        throw nlohmann::json::parse_error::create(error.id, 0, "the document is not JSON", nullptr);
    }
}

std::optional<std::string> lenientText(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return value.get<std::string>();
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return std::to_string(number);
        }
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
            if (number < -kTwoTo63 || number >= kTwoTo63) return std::nullopt;
            return std::to_string(static_cast<std::int64_t>(number));
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> plainDecimal(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            if (!std::isfinite(number)) return std::nullopt;
            std::array<char, 512> buffer{};
            const auto result =
                std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::fixed);
            if (result.ec != std::errc()) return std::nullopt;
            std::string text(buffer.data(), result.ptr);
            if (text == "-0") text = "0";
            return text;
        }
        default:
            return std::nullopt;
    }
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace velora::AccountJson
