#include "Source/Core/Sync/Thread.h"

#include "Source/Core/Memory/Pool.h"

#include <pthread.h>

struct _QV_THREAD {
  pthread_t Handle;
};

namespace {

constexpr std::uint32_t kThreadTag = PoolTag("QVth");

// Allocated per thread and freed by the thread itself once it has read it.
struct StartRecord {
  PQV_THREAD_ROUTINE Routine;
  void* Argument;
};

void* ThreadStart(void* parameter) {
  auto* record = static_cast<StartRecord*>(parameter);
  const StartRecord start = *record;
  FreePool(record, kThreadTag);
  start.Routine(start.Argument);
  return nullptr;
}

}  // namespace

NTSTATUS QvCreateThreadManager(QV_THREAD_MANAGER* manager) {
  *manager = nullptr;
  return STATUS_SUCCESS;
}

void QvReleaseThreadManager(QV_THREAD_MANAGER /*manager*/) {}

NTSTATUS QvCreateThread(QV_THREAD* thread, QV_THREAD_MANAGER /*manager*/, PQV_THREAD_ROUTINE routine, void* argument) {
  *thread = nullptr;
  if (routine == nullptr) return STATUS_INVALID_PARAMETER;
  auto* record = static_cast<StartRecord*>(AllocatePool(NonPagedPool, sizeof(StartRecord), kThreadTag));
  auto* handle = static_cast<_QV_THREAD*>(AllocatePool(NonPagedPool, sizeof(_QV_THREAD), kThreadTag));
  if (record == nullptr || handle == nullptr) {
    FreePool(record, kThreadTag);
    FreePool(handle, kThreadTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *record = StartRecord{routine, argument};
  if (pthread_create(&handle->Handle, nullptr, ThreadStart, record) != 0) {
    FreePool(record, kThreadTag);
    FreePool(handle, kThreadTag);
    return STATUS_UNSUCCESSFUL;
  }
  *thread = handle;
  return STATUS_SUCCESS;
}

void QvWaitForExitThread(QV_THREAD thread, QV_THREAD_MANAGER /*manager*/) {
  if (thread == nullptr) return;
  pthread_join(thread->Handle, nullptr);
  FreePool(thread, kThreadTag);
}

void QvDetachThread(QV_THREAD thread) {
  if (thread == nullptr) return;
  pthread_detach(thread->Handle);
  FreePool(thread, kThreadTag);
}

bool QvIsCurrentThread(QV_THREAD thread) { return thread != nullptr && pthread_equal(thread->Handle, pthread_self()); }

void ExSystemTimeToLocalTime(const std::int64_t* systemTime, std::int64_t* localTime) { *localTime = *systemTime; }
