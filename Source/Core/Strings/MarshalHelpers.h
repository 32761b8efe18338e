#pragma once
// Holders that point at a caller's string or buffer and, after Marshal, at a private copy of it, so
// that a record can outlive the data it was built from.

#include "Source/Core/Memory/Pool.h"

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstdint>

namespace Utils {

class UnicodeStringHelper {
 public:
  UnicodeStringHelper();
  explicit UnicodeStringHelper(const UNICODE_STRING* string);
  ~UnicodeStringHelper();
  UnicodeStringHelper(const UnicodeStringHelper&) = delete;
  UnicodeStringHelper& operator=(const UnicodeStringHelper&) = delete;

  // Points at `string` (null selects the shared empty string); drops an own copy.
  void SetString(const UNICODE_STRING* string);
  // Makes the held string a private NUL-terminated copy. A failure is remembered and returned by every
  // later call.
  NTSTATUS Marshal();
  // Set, then marshal; on failure the helper points at the empty string.
  NTSTATUS SetAndMarshal(const UNICODE_STRING* string);
  // A null or empty string gives STATUS_QV_EMPTY_STRING and changes nothing.
  NTSTATUS SetAndMarshalIfNotEmpty(const UNICODE_STRING* string);
  static void Free(UNICODE_STRING* string);

  const UNICODE_STRING* String() const { return current_; }
  bool IsMarshaled() const { return current_ == &own_; }

 private:
  void DropOwnCopy();

  const UNICODE_STRING* current_;
  UNICODE_STRING own_{};
  NTSTATUS failure_ = STATUS_SUCCESS;
};

class BufferHelper {
 public:
  BufferHelper(const void* data, std::uint32_t length, POOL_TYPE poolType);
  ~BufferHelper();
  BufferHelper(const BufferHelper&) = delete;
  BufferHelper& operator=(const BufferHelper&) = delete;

  // Copies the bytes into a new allocation (a zero length gives no copy). A failure is remembered.
  NTSTATUS Marshal();
  // Frees a sized buffer's data and clears it.
  static void Free(_SIZED_BUFFER* buffer);

  const void* Data() const { return data_; }
  std::uint32_t Length() const { return length_; }
  bool IsMarshaled() const { return own_ != nullptr; }

 private:
  const void* data_;
  std::uint32_t length_;
  POOL_TYPE poolType_;
  void* own_ = nullptr;
  NTSTATUS failure_ = STATUS_SUCCESS;
};

}  // namespace Utils
