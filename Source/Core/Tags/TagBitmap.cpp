#include "Source/Core/Tags/TagBitmap.h"

#include "Source/Core/Memory/Pool.h"

#include <bit>
#include <cstring>
#include <utility>

namespace Tags {

namespace {

constexpr std::uint32_t kPoolTag = PoolTag("QVtb");

std::uint32_t BytesFor(std::int32_t start, std::int32_t end) {
  return static_cast<std::uint32_t>((static_cast<std::int64_t>(end) - start + 7) / 8);
}

}  // namespace

Bitmap::~Bitmap() { FreeBuffer(); }

void Bitmap::FreeBuffer() {
  if (OwnsBuffer()) FreePool(buffer_, kPoolTag);
  buffer_ = nullptr;
  flags_ = 0;
}

NTSTATUS Bitmap::Initialize(std::int32_t start, std::int32_t end) {
  if (end < 0 || end < start) return STATUS_INVALID_PARAMETER_2;
  std::uint32_t length = BytesFor(start, end);
  auto* buffer = static_cast<std::uint8_t*>(AllocatePool(NonPagedPool, length, kPoolTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, length);
  FreeBuffer();
  start_ = start;
  end_ = end;
  buffer_ = buffer;
  flags_ = kOwnsBufferFlag;
  return STATUS_SUCCESS;
}

NTSTATUS Bitmap::InitializeWithBuffer(std::int32_t start, std::int32_t end, std::uint8_t* buffer, std::uint32_t flags) {
  if (end < 0 || end < start) return STATUS_INVALID_PARAMETER_2;
  std::uint32_t length = BytesFor(start, end);
  if (buffer == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  if ((flags & kCopyBuffer) != 0) {
    NTSTATUS status = Initialize(start, end);
    if (!NT_SUCCESS(status)) return status;
    if (length != 0) std::memcpy(buffer_, buffer, length);
  } else {
    FreeBuffer();
    start_ = start;
    end_ = end;
    buffer_ = buffer;
    flags_ = (flags & kTakeOwnership) != 0 ? kOwnsBufferFlag : 0;
  }
  ClearPaddingBits();
  return STATUS_SUCCESS;
}

// Bits of the last byte past the range never count as set.
void Bitmap::ClearPaddingBits() {
  std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(end_) - start_);
  if (bits % 8 != 0 && buffer_ != nullptr) buffer_[bits / 8] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
}

NTSTATUS Bitmap::SetBit(std::int64_t index) {
  if (buffer_ == nullptr || index < start_ || index >= end_) return STATUS_INVALID_PARAMETER;
  std::uint64_t bit = static_cast<std::uint64_t>(index - start_);
  buffer_[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  return STATUS_SUCCESS;
}

NTSTATUS Bitmap::ClearBit(std::int64_t index) {
  if (buffer_ == nullptr || index < start_ || index >= end_) return STATUS_INVALID_PARAMETER;
  std::uint64_t bit = static_cast<std::uint64_t>(index - start_);
  buffer_[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
  return STATUS_SUCCESS;
}

bool Bitmap::TestBit(std::int64_t index) const {
  if (buffer_ == nullptr || index < start_ || index >= end_) return false;
  std::uint64_t bit = static_cast<std::uint64_t>(index - start_);
  return (buffer_[bit / 8] >> (bit % 8)) & 1u;
}

NTSTATUS Bitmap::SetBits(const Bitmap& other) {
  if (other.start_ != start_ || other.end_ != end_ || buffer_ == nullptr) return STATUS_INVALID_PARAMETER;
  if (other.buffer_ == nullptr) return STATUS_SUCCESS;
  for (std::uint32_t i = 0; i < ByteLength(); ++i) buffer_[i] |= other.buffer_[i];
  return STATUS_SUCCESS;
}

NTSTATUS Bitmap::ClearBits(const Bitmap& other) {
  if (other.start_ != start_ || other.end_ != end_ || buffer_ == nullptr) return STATUS_INVALID_PARAMETER;
  if (other.buffer_ == nullptr) return STATUS_SUCCESS;
  for (std::uint32_t i = 0; i < ByteLength(); ++i) buffer_[i] &= static_cast<std::uint8_t>(~other.buffer_[i]);
  return STATUS_SUCCESS;
}

void Bitmap::ClearAll() {
  if (buffer_ != nullptr) std::memset(buffer_, 0, ByteLength());
}

void Bitmap::Swap(Bitmap& other) {
  std::swap(start_, other.start_);
  std::swap(end_, other.end_);
  std::swap(flags_, other.flags_);
  std::swap(buffer_, other.buffer_);
}

std::uint32_t Bitmap::CountSetBits() const {
  if (buffer_ == nullptr) return 0;
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < ByteLength(); ++i) count += static_cast<std::uint32_t>(std::popcount(buffer_[i]));
  return count;
}

bool Bitmap::AnySet() const {
  if (buffer_ == nullptr) return false;
  for (std::uint32_t i = 0; i < ByteLength(); ++i) {
    if (buffer_[i] != 0) return true;
  }
  return false;
}

std::uint32_t Bitmap::FindFirstSet(std::int64_t index) const {
  if (buffer_ == nullptr || index >= end_) return kNotFound;
  if (index < start_) index = start_;
  std::uint64_t bit = static_cast<std::uint64_t>(index - start_);
  std::uint32_t length = ByteLength();
  std::uint32_t byte = static_cast<std::uint32_t>(bit / 8);
  std::uint8_t pending = static_cast<std::uint8_t>(buffer_[byte] >> (bit % 8) << (bit % 8));
  while (true) {
    if (pending != 0) return static_cast<std::uint32_t>(start_ + byte * 8 + std::countr_zero(pending));
    if (++byte >= length) return kNotFound;
    pending = buffer_[byte];
  }
}

}  // namespace Tags
