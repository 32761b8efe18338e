#pragma once
// Locks several tables and buckets of one container without deadlock. Each entry is a tuple and the
// table it belongs to (the tuple's table index); its key is (table index << 32) | bucket index. Table
// locks are taken shared in ascending table index, once per table; then bucket locks in ascending
// key, once per key: for instance tables the primary entry's bucket (entry 0, the call's own tuple)
// exclusive and the others shared, for wildcard tables every bucket exclusive. Unlock releases the
// buckets, then the tables.
//
// The entries stay in the order they were built (the lookup chain, or the enlistments); the lock
// order is a sorted permutation of them. Each entry's bucket hash is computed once, when it is built.
// A few entries live inside the array itself, so the usual call allocates nothing here.

#include "NtCompat/Status.h"
#include "Source/Core/Memory/LocalHeap.h"
#include "Source/Engine/Correlators/CorrelatorTables.h"
#include "Source/Engine/Correlators/ConfigImage.h"

#include <cstdint>
#include <memory>
#include <span>

namespace Correlators {

class LockArray {
 public:
  enum class Kind { Instance, Wildcard };

  struct Entry {
    std::uint64_t Key = ~std::uint64_t{0};
    _QV_CORRELATOR_TUPLE* Tuple = nullptr;
    bool Owned = false;
    TupleTable* Table = nullptr;
    std::uint32_t Hash = 0;  // the tuple's bucket hash
    Utils::HashBucket* Bucket = nullptr;  // while locked
  };

  // Projected tuples go on `heap` (the general pool when null).
  explicit LockArray(Kind kind, Utils::LocalHeap* heap = nullptr) : kind_(kind), heap_(heap) {}
  ~LockArray();
  LockArray(const LockArray&) = delete;
  LockArray& operator=(const LockArray&) = delete;

  // The lookup chain of `lookupIndex`: entry 0 is `tuple`, each further entry the previous one
  // projected for the parent lookup's instance table. 0xC0000095 for a chain longer than 65534;
  // 0xC000000D when a table index names no instance table.
  NTSTATUS BuildInstanceChain(const ConfigImage& image, const std::uint8_t* lookups, std::uint16_t lookupIndex,
                              _QV_CORRELATOR_TUPLE* tuple, CorrelatorTables& tables);
  // One entry per wildcard enlistment of `lookup`: the instance key projected for that table.
  NTSTATUS BuildEnlistments(const ConfigImage& image, const std::uint8_t* lookup, const _QV_CORRELATOR_TUPLE* key,
                            CorrelatorTables& tables);

  void Lock();
  void Unlock();

  // In the order built; keys and buckets are filled in by Lock.
  std::span<Entry> Entries() { return {entries_, count_}; }
  std::uint64_t PrimaryKey() const { return primaryKey_; }

 private:
  static constexpr std::uint32_t kInline = 4;

  NTSTATUS Reserve(std::uint32_t count);
  Entry& Append(_QV_CORRELATOR_TUPLE* tuple, bool owned, TupleTable* table);
  // Sorts the lock order by key (few entries, often in order: a bubble sort that stops after a pass
  // without swaps).
  void SortByKey();
  const Entry& InOrder(std::uint32_t i) const { return entries_[order_[i]]; }

  Kind kind_;
  Utils::LocalHeap* heap_;
  Entry inline_[kInline];
  std::uint32_t inlineOrder_[kInline] = {};
  std::unique_ptr<Entry[]> spill_;
  std::unique_ptr<std::uint32_t[]> spillOrder_;
  Entry* entries_ = inline_;
  std::uint32_t* order_ = inlineOrder_;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = kInline;
  std::uint64_t primaryKey_ = ~std::uint64_t{0};
  bool locked_ = false;
};

}  // namespace Correlators
