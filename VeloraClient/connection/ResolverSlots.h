#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velora {

// A bound on the name resolutions the latency probes run at once. A resolution holds its slot until
// its resolver returns, also after the probe that started it stopped waiting at its limit: a slow
// name server cannot pile up threads. Any thread; made by std::make_shared, and kept alive by the
// slots it has handed out.
class ResolverSlots : public std::enable_shared_from_this<ResolverSlots> {
public:
    explicit ResolverSlots(std::size_t capacity) : capacity_(capacity) {}
    ResolverSlots(const ResolverSlots&) = delete;
    ResolverSlots& operator=(const ResolverSlots&) = delete;

    // A held slot; frees it when it goes away.
    class Slot {
    public:
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (owner_) owner_->release();
        }

    private:
        friend class ResolverSlots;
        explicit Slot(std::shared_ptr<ResolverSlots> owner) : owner_(std::move(owner)) {}

        std::shared_ptr<ResolverSlots> owner_;
    };

    // A slot, waiting for one to come free until `deadline` at most; none when none did.
    std::optional<Slot> acquire(std::chrono::steady_clock::time_point deadline);

    // Resolutions running now, and the most that ran at once (for figures and tests).
    std::size_t running() const;
    std::size_t peak() const;
    // Callers of acquire() waiting for a slot now.
    std::size_t waiting() const;

private:
    void release();

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    const std::size_t capacity_;
    std::size_t running_ = 0;
    std::size_t peak_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace velora
