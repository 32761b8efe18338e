#pragma once
// Thin thread helpers over POSIX threads, and the null thread manager that the thread functions take
// and ignore.

#include "NtCompat/Status.h"

#include <cstdint>

struct _QV_THREAD;
using QV_THREAD = _QV_THREAD*;
using QV_THREAD_MANAGER = void*;
using PQV_THREAD_ROUTINE = void (*)(void* argument);

// Gives a null manager and success.
NTSTATUS QvCreateThreadManager(QV_THREAD_MANAGER* manager);
void QvReleaseThreadManager(QV_THREAD_MANAGER manager);

// Starts a thread (default attributes) that calls routine(argument) and ends. Without memory
// STATUS_INSUFFICIENT_RESOURCES; a failed start STATUS_UNSUCCESSFUL; either way *thread is null.
NTSTATUS QvCreateThread(QV_THREAD* thread, QV_THREAD_MANAGER manager, PQV_THREAD_ROUTINE routine, void* argument);

// Joins the thread and releases its handle; null does nothing. Every created thread is joined once,
// or detached.
void QvWaitForExitThread(QV_THREAD thread, QV_THREAD_MANAGER manager = nullptr);
// Lets the thread end on its own and releases its handle (a thread cannot join itself).
void QvDetachThread(QV_THREAD thread);
// True when `thread` is the calling thread.
bool QvIsCurrentThread(QV_THREAD thread);

// System time (FILETIME ticks) to local time: the core keeps every time stamp in UTC, so the value is
// copied unchanged.
void ExSystemTimeToLocalTime(const std::int64_t* systemTime, std::int64_t* localTime);
