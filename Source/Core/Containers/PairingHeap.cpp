#include "Source/Core/Containers/PairingHeap.h"

#include "Source/Core/Memory/Pool.h"

namespace Utils {

namespace {

constexpr std::uint32_t kHeapTag = PoolTag("QVph");

void Detach(_HEAP_NODE* node) {
  node->Sibling = nullptr;
  node->Parent = nullptr;
}

}  // namespace

PairingHeap::~PairingHeap() {
  // Walks the tree through a stack threaded on the Sibling links, freeing as it goes.
  _HEAP_NODE* pending = root_;
  while (pending != nullptr) {
    _HEAP_NODE* node = pending;
    pending = node->Sibling;
    if (node->Child != nullptr) {
      _HEAP_NODE* last = node->Child;
      while (last->Sibling != nullptr) last = last->Sibling;
      last->Sibling = pending;
      pending = node->Child;
    }
    FreePool(node, kHeapTag);
  }
}

_HEAP_NODE* PairingHeap::CreateNode(void* data) {
  auto* node = static_cast<_HEAP_NODE*>(AllocatePool(NonPagedPool, sizeof(_HEAP_NODE), kHeapTag));
  if (node == nullptr) return nullptr;
  *node = _HEAP_NODE{kHeapKeyUnset, data, nullptr, nullptr, nullptr, false};
  return node;
}

void PairingHeap::FreeNode(_HEAP_NODE* node) {
  if (node == nullptr) return;
  if (node->InHeap) Remove(node);
  FreePool(node, kHeapTag);
}

NTSTATUS PairingHeap::Top(std::uint64_t* key) const {
  if (root_ == nullptr) {
    *key = kHeapKeyUnset;
    return STATUS_UNSUCCESSFUL;
  }
  *key = root_->Key;
  return STATUS_SUCCESS;
}

// The root with the smaller key wins; on equal keys `second` does, so that an existing root stays above
// a newer node of the same key. The loser becomes the winner's first child.
_HEAP_NODE* PairingHeap::Merge(_HEAP_NODE* first, _HEAP_NODE* second) {
  if (first == nullptr) return second;
  if (second == nullptr) return first;
  _HEAP_NODE* parent = second;
  _HEAP_NODE* child = first;
  if (first->Key < second->Key) {
    parent = first;
    child = second;
  }
  child->Sibling = parent->Child;
  child->Parent = parent;
  parent->Child = child;
  return parent;
}

// Merges a child list in pairs from left to right, then the pair results from the last to the first.
// The pair results are chained through their Sibling links in reverse, so no temporary array is needed.
_HEAP_NODE* PairingHeap::MergePairs(_HEAP_NODE* firstChild) {
  _HEAP_NODE* pairs = nullptr;  // last pair result first
  _HEAP_NODE* node = firstChild;
  while (node != nullptr) {
    _HEAP_NODE* second = node->Sibling;
    _HEAP_NODE* next = second != nullptr ? second->Sibling : nullptr;
    Detach(node);
    if (second != nullptr) Detach(second);
    _HEAP_NODE* merged = Merge(node, second);
    merged->Sibling = pairs;
    pairs = merged;
    node = next;
  }
  _HEAP_NODE* result = nullptr;
  while (pairs != nullptr) {
    _HEAP_NODE* next = pairs->Sibling;
    pairs->Sibling = nullptr;
    result = Merge(pairs, result);
    pairs = next;
  }
  return result;
}

NTSTATUS PairingHeap::Push(_HEAP_NODE* node, std::uint64_t key) {
  if (node->InHeap) return STATUS_QV_HEAP_NODE_IN_HEAP;
  node->Key = key;
  node->Child = nullptr;
  Detach(node);
  root_ = Merge(node, root_);
  node->InHeap = true;
  return STATUS_SUCCESS;
}

_HEAP_NODE* PairingHeap::Pop() {
  _HEAP_NODE* top = root_;
  if (top == nullptr) return nullptr;
  root_ = MergePairs(top->Child);
  if (root_ != nullptr) Detach(root_);
  top->Child = nullptr;
  top->InHeap = false;
  return top;
}

NTSTATUS PairingHeap::Remove(_HEAP_NODE* node) {
  if (!node->InHeap) return STATUS_QV_HEAP_NODE_NOT_IN_HEAP;
  if (node == root_) {
    Pop();
    return STATUS_SUCCESS;
  }
  // Unlink from the parent's child list.
  _HEAP_NODE* parent = node->Parent;
  if (parent->Child == node) {
    parent->Child = node->Sibling;
  } else {
    _HEAP_NODE* previous = parent->Child;
    while (previous->Sibling != node) previous = previous->Sibling;
    previous->Sibling = node->Sibling;
  }
  // Its children all hold keys no smaller than the root's: they move to the front of the root's child
  // list.
  if (node->Child != nullptr) {
    _HEAP_NODE* last = node->Child;
    for (;; last = last->Sibling) {
      last->Parent = root_;
      if (last->Sibling == nullptr) break;
    }
    last->Sibling = root_->Child;
    root_->Child = node->Child;
  }
  node->Child = nullptr;
  Detach(node);
  node->InHeap = false;
  return STATUS_SUCCESS;
}

}  // namespace Utils
