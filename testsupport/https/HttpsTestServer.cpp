/*
 * Runs a scripted HTTPS server on its own threads: one accepts connections, and each connection
 * gets another that does the TLS handshake, reads one request, picks a reply and writes it with
 * the delays, pieces and stalls it asks for. mutex_ guards the script, the request log, the stop
 * flag and the lists of connections and threads; it is not held while a request is read, an answer
 * written or a handler run. Destruction sets the flag, wakes what is waiting, then joins the
 * accepting thread before the connection threads.
 */
#include "testsupport/https/HttpsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <stdexcept>

namespace velora::testing {

namespace {

constexpr std::size_t maxRequestHead = 64 * 1024;
constexpr std::size_t maxRequestBody = 64 * 1024 * 1024;
constexpr auto longestStall = std::chrono::seconds(60);

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

void requireServer(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("loopback HTTPS server: ") + what);
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Keeps the status line in its usual three parts for a code without an entry above.
            return "Status";
    }
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool writeAll(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        // The cap of 1 MiB per call keeps the length within int. Empty data never reaches
        // SSL_write, and a failed write, the send timeout included, ends the whole answer.
        const int written = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads one request: the head up to the blank line, then a body of Content-Length bytes.
std::optional<RecordedRequest> readRequest(SSL* ssl) {
    std::string buffer;
    char chunk[16 * 1024];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so the buffer can pass the limit by at most one 16 KiB chunk.
        if (buffer.size() > maxRequestHead) return std::nullopt;
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }

    RecordedRequest request;
    // The views below point into buffer, which must not grow again while they are in use; the body
    // is therefore collected in request.body.
    std::string_view head(buffer.data(), headEnd);
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    // The target lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a b". A
    // line with one space, such as "GET /", is refused.
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));

    // A request without header fields has no line end in head; npos + 2 would wrap round to 1 and
    // parse the request line as a header.
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                     std::string(trimmed(line.substr(colon + 1))));
    }

    // Stays 0 without a Content-Length, and the recorded body is then empty.
    std::size_t length = 0;
    if (const auto declared = request.header("Content-Length")) {
        const auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
        // The number must fill the whole value: "12x", an empty value and one that overflows are
        // all refused.
        if (error != std::errc() || end != declared->data() + declared->size() || length > maxRequestBody)
            return std::nullopt;
    }
    // Such a client may hold its body back until it sees this interim answer, so it must go out
    // before the body is read.
    if (const auto expect = request.header("Expect"); expect && *expect == "100-continue") {
        if (!writeAll(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    // The reads for the head may already have taken in part or all of the body.
    request.body = buffer.substr(headEnd + 4);
    while (request.body.size() < length) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        request.body.append(chunk, static_cast<std::size_t>(got));
    }
    request.body.resize(std::min(request.body.size(), length));
    return request;
}

std::string responseHead(const HttpsReply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        // Wraps the field in a request to borrow its case-blind lookup. A length set by the
        // script, even as "content-length", suppresses the computed one, so it may differ from the
        // real body size.
        hasLength = hasLength || RecordedRequest{.headers = {{name, value}}}.header("Content-Length").has_value();
    }
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!hasLength && !reply.closeDelimited) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    return head;
}

// Frames one piece as its size in hexadecimal, a line end, the bytes and a line end: 26 bytes
// start with "1a". The piece must not be empty, because a chunk of size 0 ends the body.
std::string chunkFrame(std::string_view piece) {
    char size[32];
    const auto [end, error] = std::to_chars(size, size + sizeof size, piece.size(), 16);
    (void)error;
    return std::string(size, end) + "\r\n" + std::string(piece) + "\r\n";
}

}  // namespace

void HttpsTestServer::ContextDeleter::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

HttpsTestServer::HttpsTestServer(const std::string& listenAddress) {
    // A client that gives up mid-answer must not end the test process on the next write.
    struct sigaction current {};
    // Only the default action is replaced; a handler the test program installed stays.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);

    context_.reset(SSL_CTX_new(TLS_server_method()));
    requireServer(context_ != nullptr, "TLS context");
    // The certificate goes in first, so that loading the key also checks that the two belong
    // together.
    requireServer(SSL_CTX_use_certificate(context_.get(), certificates_->serverCertificate()) == 1, "certificate");
    requireServer(SSL_CTX_use_PrivateKey(context_.get(), certificates_->serverKey()) == 1, "key");

    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    requireServer(listener_.valid(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Takes an IPv4 literal only; a host name fails here.
    requireServer(inet_pton(AF_INET, listenAddress.c_str(), &address.sin_addr) == 1, "address");
    socklen_t length = sizeof address;
    // The port is still 0, so the system picks a free one and servers can run side by side;
    // getsockname() below tells which.
    requireServer(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    requireServer(listen(listener_.get(), 64) == 0, "listen");
    requireServer(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0, "address");
    port_ = ntohs(address.sin_port);
    wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC));
    requireServer(wake_.valid(), "eventfd");
    // Started last, because the loop uses the listener and the eventfd at once and a failure above
    // must not leave a thread running.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock that acceptLoop() holds while it registers a connection: a connection
        // is either in openConnections_ and shut down here, or its socket is closed there without
        // being served.
        stopping_ = true;
        // Wakes connections blocked in a read or write on a client that went quiet.
        for (int fd : openConnections_) shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    // Once this thread has ended, nothing adds to connectionThreads_ any more, so the list taken
    // below is complete.
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Joined outside the lock, since serve() needs mutex_ to finish and would otherwise
        // deadlock with the join.
        threads.swap(connectionThreads_);
    }
    for (auto& thread : threads) thread.join();
}

std::string HttpsTestServer::url(std::string_view path) const {
    // The path is appended as it stands and must bring its own leading slash.
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string HttpsTestServer::url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::string HttpsTestServer::resolveOverride(std::string_view host) const {
    return std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1";
}

void HttpsTestServer::enqueue(HttpsReply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

void HttpsTestServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void HttpsTestServer::setDefaultReply(HttpsReply reply) {
    std::lock_guard lock(mutex_);
    defaultReply_ = std::move(reply);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk it while connections go on logging.
    return log_;
}

std::size_t HttpsTestServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

void HttpsTestServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // Also covers a wait interrupted by a signal, which simply starts again.
        if (poll(fds, 2, -1) < 0) continue;
        // Looked at before the listener, so a stop wins over a connection that is waiting. Nobody
        // reads the eventfd, so it stays readable.
        if (fds[1].revents != 0) return;
        const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Nothing in a test waits longer than this on a silent client.
        const timeval limit{10, 0};
        // The limit counts for each socket operation, not for the whole request; when it runs out,
        // the TLS call fails and serve() closes the connection.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        openConnections_.insert(fd);
        // A finished thread stays in the list until the destructor joins it.
        connectionThreads_.emplace_back([this, fd] { serve(fd); });
    }
}

HttpsReply HttpsTestServer::replyFor(const RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    // Logging and taking a queued reply happen under one lock, so with parallel clients the
    // replies go out in the order of the log.
    log_.push_back(request);
    if (!queued_.empty()) {
        HttpsReply reply = std::move(queued_.front());
        queued_.pop_front();
        return reply;
    }
    if (handler_) {
        // Copied and called without the lock, so a handler may itself call enqueue() or
        // requests(). It can run on several connection threads at once and must not throw, as
        // nothing there catches it.
        Handler handler = handler_;
        lock.unlock();
        return handler(request);
    }
    return defaultReply_;
}

bool HttpsTestServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The predicate also catches a stop that came before the wait, and a zero duration returns at
    // once.
    return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void HttpsTestServer::stallUntilStopped() {
    pause(std::chrono::duration_cast<std::chrono::milliseconds>(longestStall));
}

void HttpsTestServer::serve(int fd) {
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context_.get()));
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
        // After a failed handshake or an unreadable request, nothing is logged or answered and the
        // connection just closes.
        if (auto request = readRequest(ssl.get())) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            char text[INET_ADDRSTRLEN] = {};
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text))
                request->peer = text;
            const HttpsReply reply = replyFor(*request);
            // The order matters: a hang-up skips even the delay, and the delay precedes the status
            // line.
            bool open = !reply.hangUp && pause(reply.headerDelay) && writeAll(ssl.get(), responseHead(reply));
            const std::string_view body = reply.body;
            std::size_t sent = 0;
            while (open && sent < body.size()) {
                if (reply.stallAfter && sent >= *reply.stallAfter) {
                    stallUntilStopped();
                    open = false;
                    break;
                }
                std::size_t size =
                    reply.pieceSize == 0 ? body.size() - sent : std::min(reply.pieceSize, body.size() - sent);
                // Cuts the piece at the stall point; the check above ensures sent is below it, so
                // the subtraction cannot wrap. A 10-byte body in pieces of 4 goes out as 4, 4, 2;
                // with a stall after 6 it goes out as 4, 2, then silence.
                if (reply.stallAfter) size = std::min(size, *reply.stallAfter - sent);
                if (sent > 0 && !pause(reply.pieceDelay)) break;
                const std::string_view piece = body.substr(sent, size);
                open = writeAll(ssl.get(), reply.chunked ? std::string_view(chunkFrame(piece)) : piece);
                // Counts body bytes without chunk framing, which keeps stallAfter independent of
                // chunking.
                sent += size;
            }
            if (open && sent == body.size()) {
                if (reply.chunked) writeAll(ssl.get(), "0\r\n\r\n");
                // Only a complete answer gets the TLS closing alert, which tells the client that a
                // body without a length ended properly rather than being cut off.
                SSL_shutdown(ssl.get());
            }
        }
    }
    ssl.reset();
    std::lock_guard lock(mutex_);
    // Erased and closed under one lock: otherwise the destructor could shut down a descriptor
    // number already reused elsewhere.
    openConnections_.erase(fd);
    close(fd);
}

}  // namespace velora::testing
