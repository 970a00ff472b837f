#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/socket/UptimeClock.h"
#include "runtime/Bytes.h"

namespace velora {

// The application's end of the helper's service connection. Calls go out as frames; one reader
// thread takes the replies as they arrive and hands each to its call. The end of the connection,
// from either side, is noticed when it happens: calls still waiting end without an answer and the
// invalidation handler runs, exactly once, on the reader's thread.
class HelperServiceLink {
public:
    using Answer = std::pair<bool, std::string>;
    // Runs once per call, on a thread of the link's: the helper's answer, or none when the link
    // ended first.
    using Completion = std::function<void(std::optional<Answer>)>;
    using InvalidationHandler = std::function<void()>;

    // Connects to the endpoint and starts the reader; none when nothing accepts there or no thread
    // can be had.
    static std::unique_ptr<HelperServiceLink> connect(const std::filesystem::path& endpoint,
                                                      InvalidationHandler onInvalidation);

    HelperServiceLink(const HelperServiceLink&) = delete;
    HelperServiceLink& operator=(const HelperServiceLink&) = delete;
    // Ends the link.
    ~HelperServiceLink();

    // Sends one call; may block until the frame is written or `deadline` passes, which ends the link.
    void send(std::string_view selector, std::optional<Bytes> data, socket::Deadline deadline, Completion done);

    // Ends the link; the helper sees end of input.
    void invalidate();

    struct State;

private:
    explicit HelperServiceLink(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace velora
