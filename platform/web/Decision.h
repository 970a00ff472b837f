#pragma once

#include <functional>
#include <utility>

namespace velora::web {

// A navigation or response decision: answered exactly once, with allow or cancel. One dropped
// unanswered cancels, so the engine is never left waiting.
class Decision {
public:
    using Answer = std::function<void(bool allow)>;

    explicit Decision(Answer answer) : answer_(std::move(answer)) {}
    Decision(Decision&& other) noexcept : answer_(std::exchange(other.answer_, nullptr)) {}
    Decision& operator=(Decision&& other) noexcept {
        if (this != &other) {
            finish(false);
            answer_ = std::exchange(other.answer_, nullptr);
        }
        return *this;
    }
    Decision(const Decision&) = delete;
    Decision& operator=(const Decision&) = delete;
    ~Decision() { finish(false); }

    void allow() { finish(true); }
    void cancel() { finish(false); }
    bool isAnswered() const { return !answer_; }

private:
    void finish(bool allow) {
        if (auto answer = std::exchange(answer_, nullptr)) answer(allow);
    }
    Answer answer_;
};

}  // namespace velora::web
