/*
 * Reads outside text into a JsonValue tree or an nlohmann tree, refusing input that is too long or
 * nested too deeply. read checks the length, passes JSON5 to its own reader, and for strict JSON
 * looks for NUL bytes before the SAX parser feeds a TreeBuilder. parse makes the same length and
 * NUL checks but limits depth in a parser callback and reports its refusals as nlohmann parse
 * errors.
 */
#include "platform/json/JsonReader.h"

#include <string>
#include <vector>

#include "platform/json/Json5Reader.h"
#include "platform/json/JsonError.h"

namespace velora::JsonReader {
namespace {

using nlohmann::json;

// Builds the tree from nlohmann-json's SAX events; the parser itself keeps no recursion, and the
// depth limit stops it before a container past the limit opens.
class TreeBuilder {
public:
    // A handler's result tells the parser whether to go on; false stops it and makes sax_parse
    // return false.
    bool null() { return add(JsonValue()); }
    bool boolean(bool value) { return add(JsonValue(value)); }
    bool number_integer(json::number_integer_t value) { return add(JsonValue(JsonNumber(std::to_string(value)))); }
    bool number_unsigned(json::number_unsigned_t value) { return add(JsonValue(JsonNumber(std::to_string(value)))); }
    // The source text is stored, not the converted double, so 12.50 keeps its last zero. Integers
    // too large for 64 bits also arrive here and keep all their digits.
    bool number_float(json::number_float_t, const json::string_t& text) { return add(JsonValue(JsonNumber(text))); }
    bool string(json::string_t& value) { return add(JsonValue(std::move(value))); }
    // JSON text has no binary values; only the library's binary formats produce them.
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(false); }
    bool key(json::string_t& name) {
        // The name waits in its own container until its value is complete, so keys of nested
        // objects cannot overwrite it.
        open_.back().key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    JsonValue finish(bool complete) {
        if (!complete) throw JsonError(JsonError::Kind::dataCorrupted, error_.empty() ? "unreadable JSON" : error_);
        return std::move(root_);
    }

private:
    struct Container {
        bool isArray;
        JsonValue::Array array;
        JsonValue::Object object;
        std::string key;
    };

    bool open(bool isArray) {
        // open_.size() is the number of containers around the new one: with 64 open, the 65th is
        // refused.
        if (open_.size() >= maximumDepth) {
            error_ = "nesting deeper than " + std::to_string(maximumDepth) + " levels";
            return false;
        }
        open_.push_back({isArray, {}, {}, {}});
        return true;
    }

    bool close() {
        // finished refers into open_, so its contents must be moved out before pop_back; after
        // that, open_.back() is the parent that add needs.
        Container& finished = open_.back();
        JsonValue value =
            finished.isArray ? JsonValue(std::move(finished.array)) : JsonValue(std::move(finished.object));
        open_.pop_back();
        return add(std::move(value));
    }

    // For {"a":[1]}, 1 goes into the array, close puts the array under a, and the closed object,
    // with nothing left open, becomes root_.
    bool add(JsonValue value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (Container& parent = open_.back(); parent.isArray) {
            parent.array.push_back(std::move(value));
        } else {
            parent.object.insert_or_assign(std::move(parent.key), std::move(value));
        }
        return true;
    }

    std::vector<Container> open_;
    JsonValue root_;
    std::string error_;
};

[[noreturn]] void refuseLength(std::size_t length, std::size_t maximumBytes) {
    throw JsonError(JsonError::Kind::dataCorrupted, "document of " + std::to_string(length) +
                                                        " bytes exceeds the limit of " + std::to_string(maximumBytes) +
                                                        " bytes");
}

// The JSON library takes a NUL byte for the end of the input, which would accept any bytes after
// it; no JSON text holds one, so the byte's place is reported instead.
std::size_t nulOffset(std::string_view text) {
    return text.find('\0');
}

}  // namespace

JsonValue read(std::string_view text, JsonSyntax syntax, std::size_t maximumBytes) {
    if (text.size() > maximumBytes) refuseLength(text.size(), maximumBytes);
    // JSON5 text returns here, so the NUL check below covers strict JSON only.
    if (syntax == JsonSyntax::json5) return Json5Reader::read(text);
    if (const auto at = nulOffset(text); at != std::string_view::npos) {
        throw JsonError(JsonError::Kind::dataCorrupted, "NUL byte at offset " + std::to_string(at));
    }
    TreeBuilder builder;
    const bool complete = json::sax_parse(text.begin(), text.end(), &builder);
    return builder.finish(complete);
}

json parse(std::string_view text, std::size_t maximumBytes) {
    if (text.size() > maximumBytes) {
        throw json::parse_error::create(101, 0,
                                        "document of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                                            std::to_string(maximumBytes) + " bytes",
                                        nullptr);
    }
    if (const auto at = nulOffset(text); at != std::string_view::npos) {
        throw json::parse_error::create(101, at, "NUL byte at offset " + std::to_string(at), nullptr);
    }
    // The callback sees the nesting level of the container that is opening (0 for the top level),
    // before the parser descends into it.
    const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t event, json&) {
        // Level 63 is the 64th container and passes; 64 is refused. Throwing is needed because
        // returning false would only drop the container from the result and parse on.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= maximumDepth) {
            throw json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(maximumDepth) + " levels",
                                            nullptr);
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), limitDepth);
}

}  // namespace velora::JsonReader
