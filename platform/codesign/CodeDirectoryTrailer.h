#pragma once

#include <cstdint>
#include <optional>

#include "runtime/Bytes.h"

namespace velora::codesign {

// The signature appended to each of our executables after linking. The ELF loader ignores bytes
// past the last segment, so the trailer changes nothing about how the program runs.
//
//   code directory (44 bytes): "VLCD", SHA-256 of the signed content (32), content length (u64 BE)
//   locator (8 bytes):         code directory length (u32 BE), "VLSG"
//
// The signed content is every byte before the code directory. The code-directory hash that
// requirement texts name is the SHA-256 of the 44-byte code directory.
struct CodeDirectoryTrailer {
    static constexpr std::size_t directoryLength = 44;
    static constexpr std::size_t locatorLength = 8;
    static constexpr std::size_t length = directoryLength + locatorLength;

    Bytes contentHash;  // 32 bytes
    std::uint64_t contentLength = 0;

    Bytes directory() const;
    Bytes encode() const;  // directory followed by the locator

    // Reads the last `length` bytes of a file of `fileSize` bytes. No value when they are not a
    // well-formed trailer for a file of that size (the file is then unsigned).
    static std::optional<CodeDirectoryTrailer> decode(ByteView tail, std::uint64_t fileSize);
};

}  // namespace velora::codesign
