#pragma once
// Locks several tables and buckets of one container without deadlock. Each entry is a tuple and the
// table it belongs to (the tuple's table index); its key is (table index << 32) | bucket index. Table
// locks are taken shared in ascending table index, once per table; then bucket locks in ascending
// key, once per key: for instance tables the primary entry's bucket (entry 0, the call's own tuple)
// exclusive and the others shared, for wildcard tables every bucket exclusive. Unlock releases the
// buckets, then the tables.

#include "NtCompat/Status.h"
#include "Source/Engine/Correlators/CorrelatorTables.h"
#include "Source/Engine/Correlators/ConfigImage.h"

#include <cstdint>
#include <vector>

namespace Correlators {

class LockArray {
 public:
  enum class Kind { Instance, Wildcard };

  struct Entry {
    std::uint64_t Key = ~std::uint64_t{0};
    _QV_CORRELATOR_TUPLE* Tuple = nullptr;
    bool Owned = false;
    TupleTable* Table = nullptr;
    Utils::HashBucket* Bucket = nullptr;
  };

  explicit LockArray(Kind kind) : kind_(kind) {}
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

  // Entries in their original order until Lock sorts them; the primary entry's table and bucket.
  std::vector<Entry>& Entries() { return entries_; }
  std::uint64_t PrimaryKey() const { return primaryKey_; }

 private:
  void SortByKey();

  Kind kind_;
  std::vector<Entry> entries_;
  std::uint64_t primaryKey_ = ~std::uint64_t{0};
  bool locked_ = false;
};

}  // namespace Correlators
