#pragma once
// A message as byte pieces in wire order: small fixed parts are held inline (no allocation), variable
// parts are views of the message's own buffers, valid while the message lives.

#include <array>
#include <cstdint>

#include "Source/Communications/Protocol/WireRecord.h"

namespace Communications {

class NetworkData {
 public:
  static constexpr std::size_t kMaxPieces = 4;
  static constexpr std::size_t kInlineCapacity = 128;

  // Reserves `length` inline bytes (a fixed part, at most the inline capacity in all) and returns where
  // they are, so that the caller can fill them in place.
  std::uint8_t* AppendInline(std::size_t length);
  // Appends a view of bytes that outlive this object.
  void AppendView(ByteView bytes);

  std::size_t PieceCount() const { return count_; }
  ByteView Piece(std::size_t index) const;
  std::size_t TotalSize() const;
  // The pieces joined into one buffer.
  Bytes Joined() const;

 private:
  struct PieceRef {
    const std::uint8_t* external = nullptr;  // null: inline bytes at `offset`
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::array<PieceRef, kMaxPieces> pieces_{};
  std::size_t count_ = 0;
  std::array<std::uint8_t, kInlineCapacity> inline_{};
  std::size_t inlineUsed_ = 0;
};

}  // namespace Communications
