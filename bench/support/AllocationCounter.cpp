/*
 * Replaces the global new and delete with malloc and free, keeping atomic live and peak byte
 * totals that any thread may update.
 */
#include "bench/support/AllocationCounter.h"

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>

namespace velora::bench {
namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* allocate(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    // Counts the usable size, not the requested one, so release() can subtract the same amount
    // from the pointer alone.
    const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
    // least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void release(void* p) {
    if (!p) return;
    live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

std::size_t liveBytes() {
    return live.load();
}
std::size_t peakBytes() {
    return peak.load();
}
void resetPeak() {
    // Restarts from the bytes still held, not zero.
    peak.store(live.load());
}

}  // namespace velora::bench

void* operator new(std::size_t size) {
    return velora::bench::allocate(size);
}
void* operator new[](std::size_t size) {
    return velora::bench::allocate(size);
}
void operator delete(void* p) noexcept {
    velora::bench::release(p);
}
void operator delete[](void* p) noexcept {
    velora::bench::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    velora::bench::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    velora::bench::release(p);
}
