#include "Source/Core/Sync/Callbacks.h"

#include "NtCompat/ListEntry.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Sync/ThreadIdentity.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

constexpr std::uint32_t kCallbackTag = PoolTag("QVcb");

struct KeyNode {
  LIST_ENTRY Link;
  std::uint32_t Key;
  LIST_ENTRY Callbacks;
  LIST_ENTRY Activations;  // activations in progress
};

// One activation in progress, on the activating thread's stack.
struct Activation {
  LIST_ENTRY Link;
  std::uintptr_t Thread;
  _QV_CALLBACK* Current;  // the registration being called, while the lock is released for it
};

struct Registry {
  std::mutex Lock;
  std::uintptr_t ExclusiveOwner = 0;  // written and read under Lock
  LIST_ENTRY Keys;
};

std::atomic<Registry*> g_registry{nullptr};

// The registry lock, recording its holder.
class RegistryLock {
 public:
  explicit RegistryLock(Registry* registry) : registry_(registry) { Lock(); }
  ~RegistryLock() {
    if (held_) Unlock();
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  void Lock() {
    registry_->Lock.lock();
    registry_->ExclusiveOwner = QvCurrentThreadId();
    held_ = true;
  }
  void Unlock() {
    registry_->ExclusiveOwner = 0;
    held_ = false;
    registry_->Lock.unlock();
  }

 private:
  Registry* registry_;
  bool held_ = false;
};

}  // namespace

struct _QV_CALLBACK {
  LIST_ENTRY Link;
  KeyNode* Node;
  PQV_CALLBACK_ROUTINE Routine;
  void* Context;
  QV_RUNDOWN_REF Rundown;
  std::uintptr_t RemovalThread;  // 0 while it stays registered
};

namespace {

KeyNode* FindNode(Registry* registry, std::uint32_t key) {
  for (LIST_ENTRY* e = registry->Keys.Flink; e != &registry->Keys; e = e->Flink) {
    KeyNode* node = CONTAINING_RECORD(e, KeyNode, Link);
    if (node->Key == key) return node;
  }
  return nullptr;
}

// Whether an activation frame of this thread other than `except` is inside `registration`'s callback.
bool ThreadIsCalling(KeyNode* node, _QV_CALLBACK* registration, const Activation* except) {
  const std::uintptr_t self = QvCurrentThreadId();
  for (LIST_ENTRY* e = node->Activations.Flink; e != &node->Activations; e = e->Flink) {
    const Activation* activation = CONTAINING_RECORD(e, Activation, Link);
    if (activation != except && activation->Thread == self && activation->Current == registration) return true;
  }
  return false;
}

// Unlinks and frees a registration whose rundown has been waited out; frees its node when that was
// the last registration. TRUE when the node is gone.
bool FreeRegistration(_QV_CALLBACK* registration) {
  KeyNode* node = registration->Node;
  RemoveEntryList(&registration->Link);
  FreePool(registration, kCallbackTag);
  if (!IsListEmpty(&node->Callbacks)) return false;
  RemoveEntryList(&node->Link);
  FreePool(node, kCallbackTag);
  return true;
}

}  // namespace

NTSTATUS InitializeCallbacks() {
  if (g_registry.load(std::memory_order_acquire) != nullptr) return STATUS_SUCCESS;
  auto* registry = new (std::nothrow) Registry;
  if (registry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  InitializeListHead(&registry->Keys);
  Registry* expected = nullptr;
  if (!g_registry.compare_exchange_strong(expected, registry, std::memory_order_acq_rel)) delete registry;
  return STATUS_SUCCESS;
}

void DestroyCallbacks() {
  Registry* registry = g_registry.exchange(nullptr, std::memory_order_acq_rel);
  if (registry == nullptr) return;
  while (!IsListEmpty(&registry->Keys)) {
    KeyNode* node = CONTAINING_RECORD(RemoveHeadList(&registry->Keys), KeyNode, Link);
    while (!IsListEmpty(&node->Callbacks)) {
      FreePool(CONTAINING_RECORD(RemoveHeadList(&node->Callbacks), _QV_CALLBACK, Link), kCallbackTag);
    }
    FreePool(node, kCallbackTag);
  }
  delete registry;
}

NTSTATUS RegisterCallback(std::uint32_t key, PQV_CALLBACK_ROUTINE routine, void* context, _QV_CALLBACK** registration) {
  if (routine == nullptr || registration == nullptr) return STATUS_INVALID_PARAMETER;
  *registration = nullptr;
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return STATUS_UNSUCCESSFUL;

  RegistryLock lock(registry);
  KeyNode* node = FindNode(registry, key);
  const bool newNode = node == nullptr;
  if (newNode) {
    node = static_cast<KeyNode*>(AllocatePool(NonPagedPool, sizeof(KeyNode), kCallbackTag));
    if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    node->Key = key;
    InitializeListHead(&node->Callbacks);
    InitializeListHead(&node->Activations);
  }
  auto* callback = static_cast<_QV_CALLBACK*>(AllocatePool(NonPagedPool, sizeof(_QV_CALLBACK), kCallbackTag));
  if (callback == nullptr) {
    if (newNode) FreePool(node, kCallbackTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  new (callback) _QV_CALLBACK{{}, node, routine, context, {}, 0};
  QvInitializeRundown(&callback->Rundown);
  if (newNode) InsertTailList(&registry->Keys, &node->Link);
  InsertTailList(&node->Callbacks, &callback->Link);
  *registration = callback;
  return STATUS_SUCCESS;
}

void UnregisterCallback(_QV_CALLBACK* registration) {
  if (registration == nullptr) return;
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return;

  RegistryLock lock(registry);
  // Only the first removal counts: it owns the wait and the free. A later one (the callback running
  // on a second thread removing itself too) must neither take that over nor free it a second time.
  if (registration->RemovalThread != 0) return;
  registration->RemovalThread = QvCurrentThreadId();
  // From within its own callback: waiting for its rundown would wait for ourselves. The activation
  // that is calling it removes it when the call returns.
  if (ThreadIsCalling(registration->Node, registration, nullptr)) return;
  lock.Unlock();
  QvWaitForRundownRelease(&registration->Rundown);
  lock.Lock();
  FreeRegistration(registration);
}

void ActivateCallbacks(std::uint32_t key, void* data) {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return;

  RegistryLock lock(registry);
  KeyNode* node = FindNode(registry, key);
  if (node == nullptr) return;
  Activation activation{{}, QvCurrentThreadId(), nullptr};
  InsertTailList(&node->Activations, &activation.Link);

  LIST_ENTRY* entry = node->Callbacks.Flink;
  while (entry != &node->Callbacks) {
    _QV_CALLBACK* callback = CONTAINING_RECORD(entry, _QV_CALLBACK, Link);
    if (!QvAcquireRundown(&callback->Rundown)) {  // being removed by another thread
      entry = entry->Flink;
      continue;
    }
    if (callback->RemovalThread == 0) {
      activation.Current = callback;
      lock.Unlock();
      callback->Routine(key, callback->Context, data, &callback->Rundown);
      lock.Lock();
      activation.Current = nullptr;
    }
    QvReleaseRundown(&callback->Rundown);

    // Removal asked from inside this call (and not still inside an outer call of it on this thread):
    // remove it now. Other threads may still be running it, so their calls are waited out first; the
    // registration stays linked meanwhile, which keeps the node alive.
    if (callback->RemovalThread == activation.Thread && !ThreadIsCalling(node, callback, &activation)) {
      lock.Unlock();
      QvWaitForRundownRelease(&callback->Rundown);
      lock.Lock();
      entry = entry->Flink;
      if (FreeRegistration(callback)) return;  // the node, and this activation's record with it, is gone
      continue;
    }
    entry = entry->Flink;
  }
  RemoveEntryList(&activation.Link);
}
