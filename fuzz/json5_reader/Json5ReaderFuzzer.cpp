// Feeds arbitrary bytes to the JSON5 reader: every input must end in a tree or the reader's error,
// and JSON5 is a superset of strict JSON, so whatever the strict reader accepts the JSON5 reader
// must accept with the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/Json5Reader.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonReader.h"
#include "platform/json/tests/JsonTreeMatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<JsonValue> json5;
    try {
        json5 = Json5Reader::read(text);
    } catch (const JsonError&) {
    }
    try {
        const JsonValue strict = JsonReader::read(text, JsonSyntax::strict, size);
        if (!json5 || !testing::sameTree(strict, *json5)) std::abort();
    } catch (const JsonError&) {
    }
    return 0;
}
