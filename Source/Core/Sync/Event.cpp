#include "Source/Core/Sync/Event.h"

#include <cerrno>
#include <ctime>

NTSTATUS QvInitializeEvent(QV_EVENT* event, bool manualReset, bool initialState) {
  if (pthread_mutex_init(&event->Mutex, nullptr) != 0) return STATUS_UNSUCCESSFUL;
  pthread_condattr_t attributes;
  bool ok = pthread_condattr_init(&attributes) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&event->Condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
  }
  if (!ok) {
    pthread_mutex_destroy(&event->Mutex);
    return STATUS_UNSUCCESSFUL;
  }
  event->ManualReset = manualReset;
  event->Signalled.store(initialState, std::memory_order_relaxed);
  return STATUS_SUCCESS;
}

void QvCloseEvent(QV_EVENT* event) {
  pthread_cond_destroy(&event->Condition);
  pthread_mutex_destroy(&event->Mutex);
}

void QvSetEvent(QV_EVENT* event) {
  pthread_mutex_lock(&event->Mutex);
  event->Signalled.store(true, std::memory_order_relaxed);
  if (event->ManualReset) {
    pthread_cond_broadcast(&event->Condition);
  } else {
    pthread_cond_signal(&event->Condition);
  }
  pthread_mutex_unlock(&event->Mutex);
}

void QvResetEvent(QV_EVENT* event) {
  pthread_mutex_lock(&event->Mutex);
  event->Signalled.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&event->Mutex);
}

bool QvReadStateEvent(QV_EVENT* event) { return event->Signalled.load(std::memory_order_acquire); }

NTSTATUS QvWaitForEvent(QV_EVENT* event, std::int32_t milliseconds) {
  if (milliseconds < 0 && milliseconds != QV_WAIT_INFINITE) return STATUS_INVALID_PARAMETER;
  timespec deadline{};
  if (milliseconds != QV_WAIT_INFINITE) {
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return STATUS_UNSUCCESSFUL;
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000L;
    }
  }
  if (pthread_mutex_lock(&event->Mutex) != 0) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  while (!event->Signalled.load(std::memory_order_relaxed)) {
    const int result = milliseconds == QV_WAIT_INFINITE
                           ? pthread_cond_wait(&event->Condition, &event->Mutex)
                           : pthread_cond_timedwait(&event->Condition, &event->Mutex, &deadline);
    if (result == ETIMEDOUT) {
      if (!event->Signalled.load(std::memory_order_relaxed)) status = STATUS_TIMEOUT;
      break;
    }
    if (result != 0) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
  }
  if (status == STATUS_SUCCESS && !event->ManualReset) event->Signalled.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&event->Mutex);
  return status;
}
