#pragma once
// Mutable set of tags through which tags are gathered, combined and compared.

#include "Source/Core/Component/InterfaceIds.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Storage/StorageRecord.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Core/Tags/Tag.h"
#include "Source/Core/Tags/TagRecord.h"

#include <cstdint>

namespace Tags {

// Class ClassIds::kTagSet (0x40D).
struct ITagSet : IComponent {
  static constexpr std::uint32_t kInterfaceId = InterfaceIds::kTagSet;  // 2100

  // share != 0: adopt the collection's state in place of the set's own; else add its tags.
  virtual NTSTATUS PopulateByCollection(ITagCollection* collection, std::uint8_t share) = 0;
  virtual NTSTATUS PopulateByArray(const _QV_TAG* const* tags, std::uint32_t count) = 0;
  virtual NTSTATUS PopulateByConfig(const _TAG_VALUES* values) = 0;
  // Adds the tags stored in the record (union with the current tags).
  virtual NTSTATUS PopulateByRecordDescriptor(const _STM_RECORD_DEFINITION* definition,
                                              const _STM_RECORD_DESCRIPTOR* descriptor) = 0;
  virtual NTSTATUS RemoveByCollection(ITagCollection* collection) = 0;
  virtual NTSTATUS RemoveByArray(const _QV_TAG* const* tags, std::uint32_t count) = 0;
  // The collection's first tag is the low limit, its second (or the first again) the high limit;
  // removes the array tags in [low, high].
  virtual NTSTATUS RemoveByLimits(ITagCollection* limits) = 0;
  virtual NTSTATUS RemoveAll() = 0;
  virtual NTSTATUS WriteToRecordDescriptor(const _STM_RECORD_DEFINITION* definition,
                                           _STM_RECORD_DESCRIPTOR* descriptor) = 0;
  // share != 0: the collection sees later changes of the set; else it holds a copy.
  virtual NTSTATUS ProduceTagCollection(std::uint8_t share, ITagCollection** out) = 0;
  virtual NTSTATUS IsEqual(ITagSet* other, std::uint8_t* equal) = 0;
  virtual NTSTATUS IsSubset(ITagSet* other, std::uint8_t* subset) = 0;
  virtual NTSTATUS IsSuperset(ITagSet* other, std::uint8_t* superset) = 0;
  virtual NTSTATUS IsEmpty(std::uint8_t* empty) = 0;
  // True when the set has a tag t with low <= t <= high (limits as for RemoveByLimits).
  virtual NTSTATUS TagExistsInLimits(ITagSet* limits, std::uint8_t* exists) = 0;
};

}  // namespace Tags
