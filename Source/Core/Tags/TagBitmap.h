#pragma once
// A bitmap over the index range [start, end), bit i of the range at bit (i - start) % 8 of byte
// (i - start) / 8, least significant bit first: the byte order in which a tag record stores it.

#include "NtCompat/Status.h"

#include <cstdint>

namespace Tags {

class Bitmap {
 public:
  // Flags of InitializeWithBuffer.
  static constexpr std::uint32_t kCopyBuffer = 0x1;     // copy the caller's bytes
  static constexpr std::uint32_t kTakeOwnership = 0x2;  // a borrowed pool buffer becomes ours to free
  static constexpr std::uint32_t kNotFound = 0xFFFFFFFF;

  Bitmap() = default;
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // An empty bitmap with its own zeroed buffer. A negative end, or an end before start:
  // STATUS_INVALID_PARAMETER_2.
  NTSTATUS Initialize(std::int32_t start, std::int32_t end);
  // Over a caller's buffer of (end - start + 7) / 8 bytes: copied with kCopyBuffer, else borrowed (and
  // freed with FreePool on destruction when kTakeOwnership is set).
  NTSTATUS InitializeWithBuffer(std::int32_t start, std::int32_t end, std::uint8_t* buffer, std::uint32_t flags);

  std::int32_t Start() const { return start_; }
  std::int32_t End() const { return end_; }
  bool OwnsBuffer() const { return (flags_ & kOwnsBufferFlag) != 0; }
  std::uint32_t ByteLength() const {
    return static_cast<std::uint32_t>((static_cast<std::int64_t>(end_) - start_ + 7) / 8);
  }
  const std::uint8_t* Bytes() const { return buffer_; }

  // Out of the range: SetBit/ClearBit do nothing and give STATUS_INVALID_PARAMETER; TestBit gives false.
  NTSTATUS SetBit(std::int64_t index);
  NTSTATUS ClearBit(std::int64_t index);
  bool TestBit(std::int64_t index) const;

  // OR in / clear the bits of another bitmap over the same range (else STATUS_INVALID_PARAMETER).
  NTSTATUS SetBits(const Bitmap& other);
  NTSTATUS ClearBits(const Bitmap& other);
  void ClearAll();
  // Exchanges ranges, buffers and ownership.
  void Swap(Bitmap& other);

  std::uint32_t CountSetBits() const;
  bool AnySet() const;
  // The first set bit at or after `index`, or kNotFound.
  std::uint32_t FindFirstSet(std::int64_t index) const;

 private:
  static constexpr std::uint8_t kOwnsBufferFlag = 0x2;

  void FreeBuffer();
  void ClearPaddingBits();

  std::int32_t start_ = 0;
  std::int32_t end_ = 0;
  std::uint8_t flags_ = 0;
  std::uint8_t* buffer_ = nullptr;
};

}  // namespace Tags
