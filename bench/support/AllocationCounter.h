#pragma once

#include <cstddef>

// Counts the bytes the program holds on the heap, so a benchmark can report the peak of one
// operation. Linking this library replaces the global operator new and delete.
namespace velora::bench {

// Bytes allocated and not yet freed.
std::size_t liveBytes();

// The highest liveBytes() since the last resetPeak().
std::size_t peakBytes();
void resetPeak();

}  // namespace velora::bench
