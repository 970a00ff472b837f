#pragma once

namespace velora {

// The grammar a document is read with: RFC 8259 JSON, or its JSON5 superset (comments, unquoted
// keys, single quotes, trailing commas, hexadecimal and non-finite numbers ...).
enum class JsonSyntax { strict, json5 };

}  // namespace velora
