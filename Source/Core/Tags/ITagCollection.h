#pragma once
// Read-only, enumerable set of tags: the value of a tag-collection event field.

#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Tags/Tag.h"

#include <cstdint>

namespace Tags {

class TagState;

// GetFirstTag flag: start at the array part, skipping the bitmap tags.
inline constexpr std::uint32_t kEnumerateArrayOnly = 0x1;
// Size of the enumeration context and of the tag a step hands out.
inline constexpr std::uint32_t kTagEnumContextLength = sizeof(_QV_TAG_ENUMERATION);
inline constexpr std::uint32_t kTagBufferLength = sizeof(_QV_TAG);

// Collections have no interface id: they answer no QueryInterface.
struct ITagCollection : IComponent {
  virtual std::uint32_t GetEnumContextLength() = 0;
  virtual NTSTATUS GetTagCount(std::uint32_t* count) = 0;
  // `context` is GetEnumContextLength() bytes. `bufferLength` must be at least 8 (else
  // STATUS_BUFFER_TOO_SMALL) and is always set to 8. The end is STATUS_NO_MORE_ENTRIES.
  virtual NTSTATUS GetFirstTag(std::uint32_t flags, void* context, std::uint32_t* bufferLength, _QV_TAG* tag) = 0;
  virtual NTSTATUS GetNextTag(void* context, std::uint32_t* bufferLength, _QV_TAG* tag) = 0;
  virtual std::uint8_t TagExists(const _QV_TAG* tag) = 0;
  // Always a private copy, with one reference for the caller.
  virtual NTSTATUS Duplicate(ITagCollection** out) = 0;
  // The state behind the collection; no reference is added.
  virtual TagState* GetTagState() = 0;
};

}  // namespace Tags
