#pragma once
// Elements keyed by a 64-bit number, with the hash and bucket-order callbacks that hash-table tests
// and benchmarks hand to the table.

#include <cstdint>

#include "Source/Core/Containers/HashTable.h"

namespace HashTableItems {

struct Item {
  LIST_ENTRY link;
  std::uint64_t key;
};

inline std::uint64_t KeyOf(LIST_ENTRY* entry) { return CONTAINING_RECORD(entry, Item, link)->key; }

// Hash = key, so tests choose the bucket of each key.
struct IdentityHash : Utils::IHashValue {
  std::uint64_t ComputeHashByValue(LIST_ENTRY* element) override { return KeyOf(element); }
  std::uint64_t ComputeHashByKey(const void* key) override { return *static_cast<const std::uint64_t*>(key); }
};

struct MixingHash : Utils::IHashValue {
  static std::uint64_t Mix(std::uint64_t k) { return (k * 0x9E3779B97F4A7C15ULL) >> 17; }
  std::uint64_t ComputeHashByValue(LIST_ENTRY* element) override { return Mix(KeyOf(element)); }
  std::uint64_t ComputeHashByKey(const void* key) override { return Mix(*static_cast<const std::uint64_t*>(key)); }
};

// Keeps each bucket in ascending key order.
struct AscendingOrder : Utils::IHashCompare {
  std::uint32_t Compare(LIST_ENTRY* element, const void* key) override {
    const std::uint64_t k = *static_cast<const std::uint64_t*>(key);
    if (KeyOf(element) == k) return Utils::kHashCompareEqual;
    return KeyOf(element) > k ? Utils::kHashCompareStop : 0;
  }
  void Insert(LIST_ENTRY* head, LIST_ENTRY* element) override {
    LIST_ENTRY* at = head->Flink;
    while (at != head && KeyOf(at) < KeyOf(element)) at = at->Flink;
    InsertTailList(at, element);  // before `at`
  }
};

}  // namespace HashTableItems
