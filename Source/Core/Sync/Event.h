#pragma once
// Event objects: manual- or auto-reset, waited on with a time-out. Time-outs are measured on the
// monotonic clock, so a change of the wall clock neither shortens nor stretches a wait.

#include "NtCompat/Status.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct QV_EVENT {
  pthread_mutex_t Mutex;
  pthread_cond_t Condition;
  bool ManualReset;
  std::atomic<bool> Signalled;
};
using PQV_EVENT = QV_EVENT*;

// Wait without limit.
constexpr std::int32_t QV_WAIT_INFINITE = -1;

// STATUS_UNSUCCESSFUL only when the system cannot create the mutex or condition variable.
NTSTATUS QvInitializeEvent(QV_EVENT* event, bool manualReset, bool initialState);
void QvCloseEvent(QV_EVENT* event);

// Signals and wakes every waiter (manual reset) or one (auto reset). The wake-up happens before the
// mutex is released, so a waiter that returns and destroys the event can never race with it.
void QvSetEvent(QV_EVENT* event);
void QvResetEvent(QV_EVENT* event);
// TRUE when signalled; a snapshot taken without the mutex.
bool QvReadStateEvent(QV_EVENT* event);

// Waits until the event is signalled (an auto-reset event is cleared by the waiter that takes it) or
// the time-out passes. STATUS_SUCCESS, STATUS_TIMEOUT, STATUS_INVALID_PARAMETER for a negative
// time-out other than QV_WAIT_INFINITE, STATUS_UNSUCCESSFUL when the mutex or the wait fails.
NTSTATUS QvWaitForEvent(QV_EVENT* event, std::int32_t milliseconds);
