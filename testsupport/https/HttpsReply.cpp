/*
 * Builds scripted replies for the loopback server: a factory makes the first value, and each
 * modifier returns a changed copy, so calls chain and a stored reply can serve as the base for
 * several variants. Nothing is sent or checked here; the server reads the fields when it writes
 * the answer.
 */
#include "testsupport/https/HttpsReply.h"

namespace velora::testing {

HttpsReply HttpsReply::withStatus(int status, std::string body) {
    HttpsReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpsReply HttpsReply::json(int status, std::string body) {
    return withStatus(status, std::move(body)).withHeader("Content-Type", "application/json");
}

HttpsReply HttpsReply::redirect(int status, std::string location, std::string body) {
    return withStatus(status, std::move(body)).withHeader("Location", std::move(location));
}

HttpsReply HttpsReply::closeWithoutAnswer() {
    HttpsReply reply;
    reply.hangUp = true;
    return reply;
}

HttpsReply HttpsReply::withHeader(std::string name, std::string value) const {
    HttpsReply reply = *this;
    // Appends without replacing, so a name given twice goes out twice, in the order added.
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
}

HttpsReply HttpsReply::asChunks(std::size_t size) const {
    HttpsReply reply = *this;
    reply.chunked = true;
    // Shares pieceSize with inPieces(), so the later call in a chain decides the size.
    reply.pieceSize = size;
    return reply;
}

HttpsReply HttpsReply::withoutLength() const {
    HttpsReply reply = *this;
    reply.closeDelimited = true;
    return reply;
}

HttpsReply HttpsReply::inPieces(std::size_t size, std::chrono::milliseconds delay) const {
    HttpsReply reply = *this;
    reply.pieceSize = size;
    reply.pieceDelay = delay;
    return reply;
}

HttpsReply HttpsReply::afterDelay(std::chrono::milliseconds delay) const {
    HttpsReply reply = *this;
    reply.headerDelay = delay;
    return reply;
}

HttpsReply HttpsReply::stallingAfter(std::size_t bodyBytes) const {
    HttpsReply reply = *this;
    // A limit at or past the body's size never stalls: with 10 body bytes, stallingAfter(10) ends
    // normally.
    reply.stallAfter = bodyBytes;
    return reply;
}

}  // namespace velora::testing
