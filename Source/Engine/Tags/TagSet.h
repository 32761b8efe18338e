#pragma once
// The mutable tag set component (class 0x40D, ITagSet 2100). It holds at most one tag state, made on
// first use; an empty set has none.

#include "Source/Core/Tags/ITagSet.h"
#include "Source/Engine/Tags/TagComponentBase.h"
#include "Source/Engine/Tags/TagState.h"

namespace Tags {

class TagSet final : public TagComponentBase<ITagSet> {
 public:
  // A new empty set with one reference. The configuration context may be null.
  static NTSTATUS Create(void* configurationContext, TagSet** out);

  // Answers 1000 and 2100 with an added reference, else STATUS_NOINTERFACE.
  NTSTATUS QueryInterface(std::uint32_t interfaceId, void** out) override;

  NTSTATUS PopulateByCollection(ITagCollection* collection, std::uint8_t share) override;
  NTSTATUS PopulateByArray(const _QV_TAG* const* tags, std::uint32_t count) override;
  NTSTATUS PopulateByConfig(const _TAG_VALUES* values) override;
  NTSTATUS PopulateByRecordDescriptor(const _STM_RECORD_DEFINITION* definition,
                                      const _STM_RECORD_DESCRIPTOR* descriptor) override;
  NTSTATUS RemoveByCollection(ITagCollection* collection) override;
  NTSTATUS RemoveByArray(const _QV_TAG* const* tags, std::uint32_t count) override;
  NTSTATUS RemoveByLimits(ITagCollection* limits) override;
  NTSTATUS RemoveAll() override;
  NTSTATUS WriteToRecordDescriptor(const _STM_RECORD_DEFINITION* definition,
                                   _STM_RECORD_DESCRIPTOR* descriptor) override;
  NTSTATUS ProduceTagCollection(std::uint8_t share, ITagCollection** out) override;
  NTSTATUS IsEqual(ITagSet* other, std::uint8_t* equal) override;
  NTSTATUS IsSubset(ITagSet* other, std::uint8_t* subset) override;
  NTSTATUS IsSuperset(ITagSet* other, std::uint8_t* superset) override;
  NTSTATUS IsEmpty(std::uint8_t* empty) override;
  NTSTATUS TagExistsInLimits(ITagSet* limits, std::uint8_t* exists) override;

 private:
  explicit TagSet(void* configurationContext) : TagComponentBase(configurationContext) {}
  ~TagSet() override;

  NTSTATUS EnsureState();

  TagState* state_ = nullptr;
};

// Class-table factory of class 0x40D: a new set's ITagSet with one reference.
NTSTATUS CreateTagSet(void* configurationContext, ITagSet** out);

}  // namespace Tags
