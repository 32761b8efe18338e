#include "Source/Communications/Protocol/NetworkData.h"

#include <cstdio>
#include <cstdlib>

namespace Communications {

namespace {
[[noreturn]] void Overflow(const char* what) {
  std::fprintf(stderr, "NetworkData: %s\n", what);
  std::abort();
}
}  // namespace

std::uint8_t* NetworkData::AppendInline(std::size_t length) {
  // Capacities are fixed by the message types; exceeding them is a programming error.
  if (count_ == kMaxPieces) Overflow("too many pieces");
  if (length > kInlineCapacity - inlineUsed_) Overflow("fixed parts exceed the inline capacity");
  pieces_[count_++] = PieceRef{nullptr, inlineUsed_, length};
  std::uint8_t* at = inline_.data() + inlineUsed_;
  inlineUsed_ += length;
  return at;
}

void NetworkData::AppendView(ByteView bytes) {
  if (count_ == kMaxPieces) Overflow("too many pieces");
  pieces_[count_++] = PieceRef{bytes.data(), 0, bytes.size()};
}

ByteView NetworkData::Piece(std::size_t index) const {
  const PieceRef& p = pieces_.at(index);
  if (p.external == nullptr) return ByteView(inline_.data() + p.offset, p.length);
  return ByteView(p.external, p.length);
}

std::size_t NetworkData::TotalSize() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count_; ++i) total += pieces_[i].length;
  return total;
}

Bytes NetworkData::Joined() const {
  Bytes out;
  out.reserve(TotalSize());
  for (std::size_t i = 0; i < count_; ++i) {
    const ByteView piece = Piece(i);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

}  // namespace Communications
