#include "Source/Engine/Tags/TagCollection.h"

#include <cstring>
#include <new>

namespace Tags {

namespace {

// Every step needs room for one 8-byte tag and reports the size it uses.
bool CheckBuffer(std::uint32_t* bufferLength) {
  std::uint32_t offered = *bufferLength;
  *bufferLength = kTagBufferLength;
  return offered >= kTagBufferLength;
}

}  // namespace

NTSTATUS TagCollection::Create(void* configurationContext, TagState* state, bool share, ITagCollection** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (state == nullptr) return STATUS_INVALID_PARAMETER;
  TagState* held = nullptr;
  if (share) {
    state->AddRef();
    held = state;
  } else {
    NTSTATUS status = TagState::CreateCopy(*state, &held);
    if (!NT_SUCCESS(status)) return status;
  }
  auto* collection = new (std::nothrow) TagCollection(configurationContext, held);
  if (collection == nullptr) {
    held->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = collection;
  return STATUS_SUCCESS;
}

NTSTATUS TagCollection::QueryInterface(std::uint32_t, void** out) {
  if (out != nullptr) *out = nullptr;
  return STATUS_NOINTERFACE;
}

NTSTATUS TagCollection::GetFirstTag(std::uint32_t flags, void* context, std::uint32_t* bufferLength, _QV_TAG* tag) {
  if (context == nullptr || bufferLength == nullptr) return STATUS_INVALID_PARAMETER;
  if (!CheckBuffer(bufferLength)) return STATUS_BUFFER_TOO_SMALL;
  if (tag == nullptr) return STATUS_INVALID_PARAMETER;
  _QV_TAG_ENUMERATION position{};
  std::uint64_t value = 0;
  NTSTATUS status = state_->GetFirst(flags, &position, &value);
  std::memcpy(context, &position, sizeof(position));  // the caller's bytes need not be aligned
  if (NT_SUCCESS(status)) tag->Value = value;
  return status;
}

NTSTATUS TagCollection::GetNextTag(void* context, std::uint32_t* bufferLength, _QV_TAG* tag) {
  if (context == nullptr || bufferLength == nullptr) return STATUS_INVALID_PARAMETER;
  if (!CheckBuffer(bufferLength)) return STATUS_BUFFER_TOO_SMALL;
  if (tag == nullptr) return STATUS_INVALID_PARAMETER;
  _QV_TAG_ENUMERATION position;
  std::memcpy(&position, context, sizeof(position));
  std::uint64_t value = 0;
  NTSTATUS status = state_->GetNext(&position, &value);
  std::memcpy(context, &position, sizeof(position));
  if (NT_SUCCESS(status)) tag->Value = value;
  return status;
}

std::uint8_t TagCollection::TagExists(const _QV_TAG* tag) {
  return tag != nullptr && state_->Exists(tag->Value) ? 1 : 0;
}

NTSTATUS TagCollection::Duplicate(ITagCollection** out) {
  return Create(GetConfigurationContext(), state_, false, out);
}

NTSTATUS CreateTagCollectionInstance(void*, IComponent** out) {
  if (out != nullptr) *out = nullptr;
  return STATUS_UNSUCCESSFUL;
}

}  // namespace Tags
