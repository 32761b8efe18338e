#pragma once
// The mutable tag set component (class 0x40D, ITagSet 2100). It holds at most one tag state, made on
// first use; an empty set has none. QueryInterface answers 1000 and 2100, else STATUS_NOINTERFACE.

#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Tags/ITagSet.h"
#include "Source/Engine/Tags/TagState.h"

namespace Tags {

class TagSet final : public QVComponent<ITagSet> {
 public:
  // The class-table factory: a new empty set's IComponent with one reference. The configuration context
  // may be null.
  static NTSTATUS CreateInstance(void* configurationContext, IComponent** out);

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
  explicit TagSet(void* configurationContext) : QVComponent(configurationContext) {}
  ~TagSet() override;

  NTSTATUS EnsureState();

  TagState* state_ = nullptr;

  friend NTSTATUS CreateTagSet(void* configurationContext, ITagSet** out);
};

// A new empty set's ITagSet with one reference, for callers that hold the engine directly.
NTSTATUS CreateTagSet(void* configurationContext, ITagSet** out);

}  // namespace Tags
