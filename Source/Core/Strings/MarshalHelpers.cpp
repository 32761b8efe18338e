#include "Source/Core/Strings/MarshalHelpers.h"

#include "Source/Core/Strings/UnicodeString.h"

#include <cstring>

namespace Utils {
namespace {

constexpr std::uint32_t kBufferTag = PoolTag("QV04");

const UNICODE_STRING kEmptyString{0, 0, nullptr};

}  // namespace

UnicodeStringHelper::UnicodeStringHelper() : current_(&kEmptyString) {}

UnicodeStringHelper::UnicodeStringHelper(const UNICODE_STRING* string)
    : current_(string == nullptr ? &kEmptyString : string) {}

UnicodeStringHelper::~UnicodeStringHelper() { DropOwnCopy(); }

void UnicodeStringHelper::DropOwnCopy() {
  if (own_.Buffer != nullptr) RtlFreeUnicodeString(&own_);
  own_ = UNICODE_STRING{};
}

void UnicodeStringHelper::SetString(const UNICODE_STRING* string) {
  // Copy out of our own buffer is never needed here: the new string replaces the held one.
  if (string == &own_) return;
  DropOwnCopy();
  current_ = string == nullptr ? &kEmptyString : string;
}

NTSTATUS UnicodeStringHelper::Marshal() {
  if (!NT_SUCCESS(failure_)) return failure_;
  if (current_ == &own_) return STATUS_SUCCESS;
  UNICODE_STRING copy{};
  NTSTATUS status = RtlDuplicateUnicodeString(
      RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE | RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING, current_, &copy);
  if (!NT_SUCCESS(status)) {
    failure_ = status;
    return status;
  }
  DropOwnCopy();
  own_ = copy;
  current_ = &own_;
  return STATUS_SUCCESS;
}

NTSTATUS UnicodeStringHelper::SetAndMarshal(const UNICODE_STRING* string) {
  SetString(string);
  NTSTATUS status = Marshal();
  if (!NT_SUCCESS(status)) current_ = &kEmptyString;
  return status;
}

NTSTATUS UnicodeStringHelper::SetAndMarshalIfNotEmpty(const UNICODE_STRING* string) {
  if (string == nullptr || string->Length == 0) return STATUS_QV_EMPTY_STRING;
  return SetAndMarshal(string);
}

void UnicodeStringHelper::Free(UNICODE_STRING* string) { RtlFreeUnicodeString(string); }

BufferHelper::BufferHelper(const void* data, std::uint32_t length, POOL_TYPE poolType)
    : data_(data), length_(length), poolType_(poolType) {}

BufferHelper::~BufferHelper() { FreePool(own_, kBufferTag); }

NTSTATUS BufferHelper::Marshal() {
  if (!NT_SUCCESS(failure_)) return failure_;
  if (own_ != nullptr || length_ == 0) return STATUS_SUCCESS;
  if (data_ == nullptr) {
    failure_ = STATUS_INVALID_PARAMETER;
    return failure_;
  }
  void* copy = AllocatePool(poolType_, length_, kBufferTag);
  if (copy == nullptr) {
    failure_ = STATUS_INSUFFICIENT_RESOURCES;
    return failure_;
  }
  std::memcpy(copy, data_, length_);
  own_ = copy;
  data_ = copy;
  return STATUS_SUCCESS;
}

void BufferHelper::Free(_SIZED_BUFFER* buffer) {
  if (buffer == nullptr) return;
  FreePool(buffer->Buffer, kBufferTag);
  buffer->Buffer = nullptr;
  buffer->Length = 0;
}

}  // namespace Utils
