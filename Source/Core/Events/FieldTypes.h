#pragma once
// Field type words of core events and the size of the value each one stores.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Events {

inline constexpr std::uint16_t kFieldTypeString = 0x2000;       // counted UTF-16 string (UNICODE_STRING)
inline constexpr std::uint16_t kFieldTypeSizedBuffer = 0x4000;  // {u32 length, data} (_SIZED_BUFFER)
inline constexpr std::uint16_t kFieldTypeReference = 0x0400;    // interface pointer
inline constexpr std::uint16_t kFieldTypeReference2 = 0x0800;   // interface pointer; only the exact word below
inline constexpr std::uint16_t kFieldTypeTagReference = 0x8817;

// Largest string value a field keeps: its terminating zero must still fit a u16 capacity.
inline constexpr std::uint32_t kMaxFieldStringBytes = 0xFFFC;
// Largest scalar a field keeps.
inline constexpr std::uint32_t kMaxScalarBytes = 8;

enum class FieldKind : std::uint8_t {
  String,
  SizedBuffer,
  Reference,
  UnsupportedReference,  // a 0x0800 word other than 0x8817
  Scalar,
};

// Copies a scalar of `size` bytes (at most kMaxScalarBytes). The usual sizes are copied with fixed
// lengths, which the compiler turns into single moves instead of a call.
[[gnu::always_inline]] inline void CopyScalar(void* to, const void* from, std::uint32_t size) {
  switch (size) {
    case 8:
      std::memcpy(to, from, 8);
      break;
    case 4:
      std::memcpy(to, from, 4);
      break;
    case 2:
      std::memcpy(to, from, 2);
      break;
    case 1:
      std::memcpy(to, from, 1);
      break;
    default:
      std::memcpy(to, from, size);
      break;
  }
}

// The first and the last N bytes of a value of `size` bytes (N <= size <= 2N): together all of it.
template <std::size_t N>
[[gnu::always_inline]] inline void CopyFirstAndLast(unsigned char* out, const unsigned char* in, std::size_t size) {
  std::memcpy(out, in, N);
  std::memcpy(out + size - N, in + size - N, N);
}

// Copies a string's or sized buffer's bytes. Most such values are short: up to 64 bytes take two
// fixed-size moves (the second overlapping the first, so one pair covers a range of lengths) instead of
// a library call; longer ones go to memcpy. The two ranges must not overlap.
[[gnu::always_inline]] inline void CopyValueBytes(void* to, const void* from, std::size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (size > 64) {
    std::memcpy(out, in, size);
  } else if (size >= 32) {
    CopyFirstAndLast<32>(out, in, size);
  } else if (size >= 16) {
    CopyFirstAndLast<16>(out, in, size);
  } else if (size >= 8) {
    CopyFirstAndLast<8>(out, in, size);
  } else if (size >= 4) {
    CopyFirstAndLast<4>(out, in, size);
  } else {
    for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
  }
}

constexpr FieldKind ClassifyFieldType(std::uint16_t type) {
  if ((type & kFieldTypeString) != 0) return FieldKind::String;
  if ((type & kFieldTypeSizedBuffer) != 0) return FieldKind::SizedBuffer;
  if ((type & kFieldTypeReference2) != 0) {
    return type == kFieldTypeTagReference ? FieldKind::Reference : FieldKind::UnsupportedReference;
  }
  if ((type & kFieldTypeReference) != 0) return FieldKind::Reference;
  return FieldKind::Scalar;
}

}  // namespace Events

// Bytes of the in-memory value of a field of this type: 16 for string and sized-buffer descriptors, 8
// for references, the scalar's size for type numbers 1 to 52, else 0 (the type cannot be stored).
std::uint32_t GetDataTypeSize(std::uint16_t type);
