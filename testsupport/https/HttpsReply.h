#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velora::testing {

// One scripted answer of the loopback HTTPS server. Start from a factory and chain the modifiers:
//   HttpsReply::json(201, R"({"ok":1})").withHeader("Retry-After", "5").inPieces(16, 100ms)
struct HttpsReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Transfer-Encoding: chunked, one chunk per piece.
    bool chunked = false;
    // No Content-Length: the end of the connection ends the body.
    bool closeDelimited = false;
    // The body goes out in pieces of this size (0: all at once), with pieceDelay before each piece
    // after the first.
    std::size_t pieceSize = 0;
    std::chrono::milliseconds pieceDelay{0};
    // Silence before the status line.
    std::chrono::milliseconds headerDelay{0};
    // After this many body bytes the server sends nothing more and keeps the connection open.
    std::optional<std::size_t> stallAfter;
    // Close the connection after reading the request, without any answer.
    bool hangUp = false;

    static HttpsReply withStatus(int status, std::string body = {});
    static HttpsReply json(int status, std::string body);
    static HttpsReply redirect(int status, std::string location, std::string body = {});
    static HttpsReply closeWithoutAnswer();

    HttpsReply withHeader(std::string name, std::string value) const;
    HttpsReply asChunks(std::size_t size) const;
    HttpsReply withoutLength() const;
    HttpsReply inPieces(std::size_t size, std::chrono::milliseconds delay) const;
    HttpsReply afterDelay(std::chrono::milliseconds delay) const;
    HttpsReply stallingAfter(std::size_t bodyBytes) const;
};

}  // namespace velora::testing
