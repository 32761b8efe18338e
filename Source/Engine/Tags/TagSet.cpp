#include "Source/Engine/Tags/TagSet.h"

#include "Source/Core/Component/InterfacePtr.h"
#include "Source/Engine/Tags/TagCollection.h"

#include <new>

namespace Tags {

namespace {

// The limits that a collection names: its first tag is the low limit, its second (or, with one tag, the
// first again) the high limit. An empty collection names none: STATUS_NO_MORE_ENTRIES.
NTSTATUS ReadLimits(ITagCollection* limits, std::uint64_t* low, std::uint64_t* high) {
  if (limits == nullptr) return STATUS_INVALID_PARAMETER;
  if (limits->GetEnumContextLength() != kTagEnumContextLength) return STATUS_INVALID_PARAMETER;
  _QV_TAG_ENUMERATION context{};
  std::uint32_t length = kTagBufferLength;
  _QV_TAG tag{};
  NTSTATUS status = limits->GetFirstTag(0, &context, &length, &tag);
  if (status != STATUS_SUCCESS) return NT_SUCCESS(status) ? STATUS_NO_MORE_ENTRIES : status;
  *low = tag.Value;
  *high = tag.Value;
  status = limits->GetNextTag(&context, &length, &tag);
  if (status == STATUS_SUCCESS) *high = tag.Value;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TagSet::CreateInstance(void* configurationContext, IComponent** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  TagSet* set = new (std::nothrow) TagSet(configurationContext);
  *out = set != nullptr ? set->AsComponent() : nullptr;
  return set != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

TagSet::~TagSet() {
  if (state_ != nullptr) state_->Release();
}

NTSTATUS TagSet::EnsureState() {
  if (state_ != nullptr) return STATUS_SUCCESS;
  return TagState::Create(&state_);
}

NTSTATUS TagSet::PopulateByCollection(ITagCollection* collection, std::uint8_t share) {
  if (collection == nullptr || collection->GetTagState() == nullptr) return STATUS_INVALID_PARAMETER;
  TagState* other = collection->GetTagState();
  if (share != 0) {
    other->AddRef();
    if (state_ != nullptr) state_->Release();
    state_ = other;
    return STATUS_SUCCESS;
  }
  NTSTATUS status = EnsureState();
  if (!NT_SUCCESS(status)) return status;
  return state_->AddState(*other);
}

NTSTATUS TagSet::PopulateByArray(const _QV_TAG* const* tags, std::uint32_t count) {
  NTSTATUS status = EnsureState();
  if (!NT_SUCCESS(status)) return status;
  return state_->AddTags(tags, count);
}

NTSTATUS TagSet::PopulateByConfig(const _TAG_VALUES* values) {
  NTSTATUS status = EnsureState();
  if (!NT_SUCCESS(status)) return status;
  return state_->AddTagValues(values);
}

NTSTATUS TagSet::PopulateByRecordDescriptor(const _STM_RECORD_DEFINITION* definition,
                                            const _STM_RECORD_DESCRIPTOR* descriptor) {
  NTSTATUS status = EnsureState();
  if (!NT_SUCCESS(status)) return status;
  return state_->AddTagsFromRecord(definition, descriptor);
}

NTSTATUS TagSet::RemoveByCollection(ITagCollection* collection) {
  if (collection == nullptr || collection->GetTagState() == nullptr) return STATUS_INVALID_PARAMETER;
  if (state_ != nullptr) state_->RemoveState(*collection->GetTagState());
  return STATUS_SUCCESS;
}

NTSTATUS TagSet::RemoveByArray(const _QV_TAG* const* tags, std::uint32_t count) {
  if (state_ == nullptr) return STATUS_SUCCESS;
  return state_->RemoveTags(tags, count);
}

NTSTATUS TagSet::RemoveByLimits(ITagCollection* limits) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  NTSTATUS status = ReadLimits(limits, &low, &high);
  if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;  // no limits: nothing lies within them
  if (!NT_SUCCESS(status)) return status;
  if (state_ != nullptr) state_->RemoveRange(low, high);
  return STATUS_SUCCESS;
}

NTSTATUS TagSet::RemoveAll() {
  if (state_ != nullptr) state_->RemoveAll();
  return STATUS_SUCCESS;
}

NTSTATUS TagSet::WriteToRecordDescriptor(const _STM_RECORD_DEFINITION* definition, _STM_RECORD_DESCRIPTOR* descriptor) {
  NTSTATUS status = EnsureState();
  if (!NT_SUCCESS(status)) return status;
  return state_->WriteTags(definition, descriptor);
}

NTSTATUS TagSet::ProduceTagCollection(std::uint8_t share, ITagCollection** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  NTSTATUS status = EnsureState();
  if (!NT_SUCCESS(status)) return status;
  return TagCollection::Create(GetConfigurationContext(), state_, share != 0, out);
}

NTSTATUS TagSet::IsEqual(ITagSet* other, std::uint8_t* equal) {
  if (other == nullptr || equal == nullptr) return STATUS_INVALID_PARAMETER;
  *equal = 0;
  InterfacePtr<ITagCollection> mine;
  InterfacePtr<ITagCollection> theirs;
  NTSTATUS status = ProduceTagCollection(1, reinterpret_cast<ITagCollection**>(mine.Receive()));
  if (NT_SUCCESS(status)) status = other->ProduceTagCollection(1, reinterpret_cast<ITagCollection**>(theirs.Receive()));
  if (!NT_SUCCESS(status)) return status;

  std::uint32_t myCount = 0;
  std::uint32_t theirCount = 0;
  status = mine->GetTagCount(&myCount);
  if (NT_SUCCESS(status)) status = theirs->GetTagCount(&theirCount);
  if (!NT_SUCCESS(status)) return status;
  if (myCount != theirCount) return STATUS_SUCCESS;
  if (mine->GetEnumContextLength() != kTagEnumContextLength ||
      theirs->GetEnumContextLength() != kTagEnumContextLength) {
    return STATUS_INVALID_PARAMETER;
  }

  _QV_TAG_ENUMERATION myContext{};
  _QV_TAG_ENUMERATION theirContext{};
  std::uint32_t length = kTagBufferLength;
  _QV_TAG a{};
  _QV_TAG b{};
  NTSTATUS myStatus = mine->GetFirstTag(0, &myContext, &length, &a);
  NTSTATUS theirStatus = theirs->GetFirstTag(0, &theirContext, &length, &b);
  while (myStatus == STATUS_SUCCESS && theirStatus == STATUS_SUCCESS) {
    if (a.Class() != b.Class() || a.Number() != b.Number()) return STATUS_SUCCESS;
    myStatus = mine->GetNextTag(&myContext, &length, &a);
    theirStatus = theirs->GetNextTag(&theirContext, &length, &b);
  }
  if (myStatus == STATUS_NO_MORE_ENTRIES && theirStatus == STATUS_NO_MORE_ENTRIES) {
    *equal = 1;
    return STATUS_SUCCESS;
  }
  // One side ended before the other (changed underneath) or failed: not equal.
  if (!NT_SUCCESS(myStatus)) return myStatus;
  return NT_SUCCESS(theirStatus) ? STATUS_SUCCESS : theirStatus;
}

NTSTATUS TagSet::IsSubset(ITagSet* other, std::uint8_t* subset) {
  if (other == nullptr || subset == nullptr) return STATUS_INVALID_PARAMETER;
  *subset = 0;
  InterfacePtr<ITagCollection> mine;
  InterfacePtr<ITagCollection> theirs;
  NTSTATUS status = ProduceTagCollection(1, reinterpret_cast<ITagCollection**>(mine.Receive()));
  if (NT_SUCCESS(status)) status = other->ProduceTagCollection(1, reinterpret_cast<ITagCollection**>(theirs.Receive()));
  if (!NT_SUCCESS(status)) return status;
  if (mine->GetEnumContextLength() != kTagEnumContextLength) return STATUS_SUCCESS;

  _QV_TAG_ENUMERATION context{};
  std::uint32_t length = kTagBufferLength;
  _QV_TAG tag{};
  for (status = mine->GetFirstTag(0, &context, &length, &tag); status == STATUS_SUCCESS;
       status = mine->GetNextTag(&context, &length, &tag)) {
    if (theirs->TagExists(&tag) == 0) return STATUS_SUCCESS;
  }
  if (status != STATUS_NO_MORE_ENTRIES) return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
  *subset = 1;
  return STATUS_SUCCESS;
}

NTSTATUS TagSet::IsSuperset(ITagSet* other, std::uint8_t* superset) {
  if (other == nullptr || superset == nullptr) return STATUS_INVALID_PARAMETER;
  return other->IsSubset(this, superset);
}

NTSTATUS TagSet::IsEmpty(std::uint8_t* empty) {
  if (empty == nullptr) return STATUS_INVALID_PARAMETER;
  std::uint32_t count = 0;
  if (state_ != nullptr) {
    NTSTATUS status = state_->Count(&count);
    if (!NT_SUCCESS(status)) return status;
  }
  *empty = count == 0 ? 1 : 0;
  return STATUS_SUCCESS;
}

NTSTATUS TagSet::TagExistsInLimits(ITagSet* limits, std::uint8_t* exists) {
  if (limits == nullptr || exists == nullptr) return STATUS_INVALID_PARAMETER;
  *exists = 0;
  InterfacePtr<ITagCollection> limitTags;
  NTSTATUS status = limits->ProduceTagCollection(1, reinterpret_cast<ITagCollection**>(limitTags.Receive()));
  if (!NT_SUCCESS(status)) return status;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  status = ReadLimits(limitTags.Get(), &low, &high);
  if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) return status;
  status = EnsureState();
  if (!NT_SUCCESS(status)) return status;
  std::uint64_t first = 0;
  if (state_->FirstByTag(low, &first) != STATUS_SUCCESS) return STATUS_SUCCESS;
  const _QV_TAG found{first};
  const _QV_TAG highTag{high};
  if (found.Class() < highTag.Class() || (found.Class() == highTag.Class() && found.Number() <= highTag.Number())) {
    *exists = 1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CreateTagSet(void* configurationContext, ITagSet** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  TagSet* set = new (std::nothrow) TagSet(configurationContext);
  if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out = set;
  return STATUS_SUCCESS;
}

}  // namespace Tags
