#pragma once
// A min-heap of caller-owned nodes keyed by 64-bit values (the timer order of the work queues). Nodes
// come from CreateNode and are either in this heap or free. Equal keys pop in push order. Not
// thread-safe: the owner locks it.

#include "NtCompat/Status.h"

#include <cstdint>

namespace Utils {

struct _HEAP_NODE {
  std::uint64_t Key;  // all ones while unset
  void* Data;
  _HEAP_NODE* Child;    // first child
  _HEAP_NODE* Sibling;  // next sibling
  _HEAP_NODE* Parent;   // null for the root
  bool InHeap;
};
using HEAP_NODE = _HEAP_NODE;

constexpr std::uint64_t kHeapKeyUnset = ~std::uint64_t{0};

class PairingHeap {
 public:
  PairingHeap() = default;
  ~PairingHeap();  // frees every node still in the heap
  PairingHeap(const PairingHeap&) = delete;
  PairingHeap& operator=(const PairingHeap&) = delete;

  // A free node carrying `data`, or null without memory.
  static _HEAP_NODE* CreateNode(void* data);
  // Frees a node; a node still in this heap is removed first.
  void FreeNode(_HEAP_NODE* node);

  bool IsEmpty() const { return root_ == nullptr; }
  // The smallest key; STATUS_UNSUCCESSFUL and all ones on an empty heap.
  NTSTATUS Top(std::uint64_t* key) const;
  // STATUS_QV_HEAP_NODE_IN_HEAP for a node already in a heap.
  NTSTATUS Push(_HEAP_NODE* node, std::uint64_t key);
  // Removes and returns the node with the smallest key (the earliest pushed of equal keys); null when
  // empty.
  _HEAP_NODE* Pop();
  // STATUS_QV_HEAP_NODE_NOT_IN_HEAP for a node that is not in the heap.
  NTSTATUS Remove(_HEAP_NODE* node);

  static void* GetNodeData(const _HEAP_NODE* node) { return node->Data; }
  static bool IsNodeInHeap(const _HEAP_NODE* node) { return node->InHeap; }

 private:
  static _HEAP_NODE* Merge(_HEAP_NODE* first, _HEAP_NODE* second);
  static _HEAP_NODE* MergePairs(_HEAP_NODE* firstChild);

  _HEAP_NODE* root_ = nullptr;
};

}  // namespace Utils
