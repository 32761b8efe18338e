#pragma once
// The process-wide registry of named callbacks: a component announces a numbered occurrence (a key)
// and every registration of that key is called with the data. The registry lock is never held while
// a callback runs, so a callback may register, activate or remove callbacks, its own included.

#include "NtCompat/Status.h"
#include "Source/Core/Sync/Rundown.h"

#include <cstdint>

// Keys in use; any other 32-bit key is free for new users.
constexpr std::uint32_t QV_CALLBACK_KEY_CHANNEL_NOTIFICATION = 1;
constexpr std::uint32_t QV_CALLBACK_KEY_BUS_TRACING = 4;

// Called with the key, the registration's context, the activation's data and the registration's
// rundown word.
using PQV_CALLBACK_ROUTINE = void (*)(std::uint32_t key, void* context, void* data, QV_RUNDOWN_REF* rundown);

struct _QV_CALLBACK;
using PQV_CALLBACK = _QV_CALLBACK*;

// Creates the registry, empty. Called once at start-up before any other function here.
NTSTATUS InitializeCallbacks();
// Destroys the registry and whatever registrations are left; called last, when nothing runs any more.
void DestroyCallbacks();

// Appends a registration at the tail of the key's callbacks. STATUS_INSUFFICIENT_RESOURCES without
// memory, STATUS_INVALID_PARAMETER without routine or out pointer, STATUS_UNSUCCESSFUL before
// InitializeCallbacks; nothing is registered then.
NTSTATUS RegisterCallback(std::uint32_t key, PQV_CALLBACK_ROUTINE routine, void* context, _QV_CALLBACK** registration);

// Removes a registration. Returns once no call of it is running any more, except when called from
// within that registration's own callback: then it returns at once, the callback is not called again,
// and the registration is removed as soon as every running call of it has returned. Only the first
// removal of a registration counts: one asked while it is already being removed (its callback,
// running on two threads, removing itself on both) returns at once and frees nothing.
void UnregisterCallback(_QV_CALLBACK* registration);

// Calls every registration of the key in registration order; a key without registrations does nothing.
void ActivateCallbacks(std::uint32_t key, void* data);
