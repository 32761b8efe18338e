#pragma once
// The read-only, enumerable form of a tag set: one tag state, shared with the set that produced it or a
// private copy. It cannot be created by class id and answers no interface query.

#include "Source/Core/Component/ComponentBase.h"
#include "Source/Core/Tags/ITagCollection.h"
#include "Source/Engine/Tags/TagState.h"

namespace Tags {

class TagCollection final : public ITagCollection, public virtual CoreComponent {
 public:
  // share: hold `state` with an added reference; else hold a private copy of it.
  static NTSTATUS Create(void* configurationContext, TagState* state, bool share, ITagCollection** out);

  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }
  std::uint32_t GetRefCountUnsafe() override { return RefCountImpl(); }
  void* GetConfigurationContext() override { return ContextImpl(); }
  NTSTATUS QueryInterface(std::uint32_t interfaceId, void** out) override;

  std::uint32_t GetEnumContextLength() override { return kTagEnumContextLength; }
  NTSTATUS GetTagCount(std::uint32_t* count) override { return state_->Count(count); }
  NTSTATUS GetFirstTag(std::uint32_t flags, void* context, std::uint32_t* bufferLength, _QV_TAG* tag) override;
  NTSTATUS GetNextTag(void* context, std::uint32_t* bufferLength, _QV_TAG* tag) override;
  std::uint8_t TagExists(const _QV_TAG* tag) override;
  NTSTATUS Duplicate(ITagCollection** out) override;
  TagState* GetTagState() override { return state_; }

 private:
  TagCollection(void* configurationContext, TagState* state) : CoreComponent(configurationContext), state_(state) {}
  ~TagCollection() override { state_->Release(); }

  TagState* state_;
};

// The factory a class-table row would use for collections: they cannot be created by class id.
NTSTATUS CreateTagCollectionInstance(void* configurationContext, IComponent** out);

}  // namespace Tags
