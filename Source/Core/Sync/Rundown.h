#pragma once
// Rundown protection: a count of holders that can be closed and waited out. One 64-bit word: while
// open it holds twice the number of holders (bit 0 clear). A wait closes it by setting bit 0 and
// pointing the rest of the word at the waiter's wait block, which takes over the count; the release
// that brings that count to zero wakes the waiter. Acquire and release are lock-free.

#include <atomic>
#include <cstdint>

using QV_RUNDOWN_REF = std::atomic<std::uint64_t>;
using PQV_RUNDOWN_REF = QV_RUNDOWN_REF*;

// Open, no holders.
void QvInitializeSimpleRundown(QV_RUNDOWN_REF* rundown);
// FALSE once a wait has closed the word.
bool QvAcquireSimpleRundown(QV_RUNDOWN_REF* rundown);
void QvReleaseSimpleRundown(QV_RUNDOWN_REF* rundown);
// Closes the word and returns when every holder has released. Later acquisitions fail. A second wait
// on the same word returns once the first has finished.
void QvWaitForSimpleRundownRelease(QV_RUNDOWN_REF* rundown);

inline void QvInitializeRundown(QV_RUNDOWN_REF* rundown) { QvInitializeSimpleRundown(rundown); }
inline bool QvAcquireRundown(QV_RUNDOWN_REF* rundown) { return QvAcquireSimpleRundown(rundown); }
inline void QvReleaseRundown(QV_RUNDOWN_REF* rundown) { QvReleaseSimpleRundown(rundown); }
inline void QvWaitForRundownRelease(QV_RUNDOWN_REF* rundown) { QvWaitForSimpleRundownRelease(rundown); }
