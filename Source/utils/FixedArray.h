#pragma once
// Fixed-length fields of the records exchanged byte for byte with the kernel: N elements stored
// inline with nothing before, between or after them, so a record holding one keeps its exact layout.
// Element access is checked: an index outside 0..N-1 is refused and nothing outside the array is
// touched.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

enum class FixedArrayError { indexOutOfRange };

template <class Element, std::size_t N>
struct FixedArray {
  static_assert(N > 0);
  using Index = std::ptrdiff_t;

  Element storage[N];

  static constexpr Index startIndex() { return 0; }
  static constexpr Index endIndex() { return static_cast<Index>(N); }
  static constexpr std::size_t size() { return N; }
  static constexpr bool empty() { return false; }

  // One unsigned comparison: a negative index fails the same test as one of N or more.
  static constexpr bool IsValidIndex(Index i) { return static_cast<std::size_t>(i) <= N - 1; }
  // Positions 0..N, the end position included.
  static constexpr bool IsValidPosition(Index i) { return static_cast<std::size_t>(i) <= N; }

  std::expected<Element, FixedArrayError> at(Index i) const {
    if (!IsValidIndex(i)) return std::unexpected(FixedArrayError::indexOutOfRange);
    return storage[i];
  }
  std::expected<void, FixedArrayError> set(Index i, Element value) {
    if (!IsValidIndex(i)) return std::unexpected(FixedArrayError::indexOutOfRange);
    storage[i] = std::move(value);
    return {};
  }
  // Reads element i, lets `change` modify the copy, writes it back.
  template <class Change>
  std::expected<void, FixedArrayError> modify(Index i, Change&& change) {
    if (!IsValidIndex(i)) return std::unexpected(FixedArrayError::indexOutOfRange);
    Element copy = storage[i];
    std::forward<Change>(change)(copy);
    storage[i] = std::move(copy);
    return {};
  }

  template <class Body>
  decltype(auto) withUnsafeBufferPointer(Body&& body) const {
    return std::forward<Body>(body)(std::span<const Element, N>(storage));
  }
  template <class Body>
  decltype(auto) withUnsafeMutableBufferPointer(Body&& body) {
    return std::forward<Body>(body)(std::span<Element, N>(storage));
  }

  const Element* begin() const { return storage; }
  const Element* end() const { return storage + N; }
  Element* begin() { return storage; }
  Element* end() { return storage + N; }

  // No bound check (moving to or past the ends is allowed); only an overflow of the index is refused.
  static std::expected<Index, FixedArrayError> indexAfter(Index i) {
    Index next;
    if (__builtin_add_overflow(i, Index{1}, &next)) return std::unexpected(FixedArrayError::indexOutOfRange);
    return next;
  }
  static std::expected<Index, FixedArrayError> indexBefore(Index i) {
    Index previous;
    if (__builtin_sub_overflow(i, Index{1}, &previous)) return std::unexpected(FixedArrayError::indexOutOfRange);
    return previous;
  }
  static std::expected<Index, FixedArrayError> index(Index i, Index offsetBy) {
    Index target;
    if (!IsValidPosition(i) || __builtin_add_overflow(i, offsetBy, &target) || !IsValidPosition(target)) {
      return std::unexpected(FixedArrayError::indexOutOfRange);
    }
    return target;
  }
  // No index (none) when the move would pass `limit`.
  static std::expected<std::optional<Index>, FixedArrayError> index(Index i, Index offsetBy, Index limit) {
    Index target;
    if (!IsValidPosition(i) || !IsValidPosition(limit) || __builtin_add_overflow(i, offsetBy, &target)) {
      return std::unexpected(FixedArrayError::indexOutOfRange);
    }
    if ((offsetBy > 0 && limit >= i && target > limit) || (offsetBy < 0 && limit <= i && target < limit)) {
      return std::optional<Index>();
    }
    if (!IsValidPosition(target)) return std::unexpected(FixedArrayError::indexOutOfRange);
    return std::optional<Index>(target);
  }
  static std::expected<Index, FixedArrayError> distance(Index from, Index to) {
    if (!IsValidPosition(from) || !IsValidPosition(to)) return std::unexpected(FixedArrayError::indexOutOfRange);
    return to - from;
  }

  // A read-only view of positions [from, to) that keeps the array's indices.
  class Slice {
   public:
    Slice(const FixedArray& base, Index from, Index to) : base_(&base), from_(from), to_(to) {}
    Index startIndex() const { return from_; }
    Index endIndex() const { return to_; }
    std::size_t size() const { return static_cast<std::size_t>(to_ - from_); }
    std::expected<Element, FixedArrayError> at(Index i) const {
      if (i < from_ || i >= to_) return std::unexpected(FixedArrayError::indexOutOfRange);
      return base_->storage[i];
    }
    const Element* begin() const { return base_->storage + from_; }
    const Element* end() const { return base_->storage + to_; }

   private:
    const FixedArray* base_;
    Index from_;
    Index to_;
  };

  std::expected<Slice, FixedArrayError> subrange(Index from, Index to) const {
    if (!IsValidPosition(from) || !IsValidPosition(to) || from > to) {
      return std::unexpected(FixedArrayError::indexOutOfRange);
    }
    return Slice(*this, from, to);
  }
  // Writes `elements` into positions [from, to); refused (array unchanged) when the range is out of
  // bounds or the counts differ.
  std::expected<void, FixedArrayError> replaceSubrange(Index from, Index to, std::span<const Element> elements) {
    if (!IsValidPosition(from) || !IsValidPosition(to) || from > to ||
        static_cast<std::size_t>(to - from) != elements.size()) {
      return std::unexpected(FixedArrayError::indexOutOfRange);
    }
    for (std::size_t k = 0; k < elements.size(); ++k) storage[from + static_cast<Index>(k)] = elements[k];
    return {};
  }
  std::expected<void, FixedArrayError> swapAt(Index i, Index j) {
    if (!IsValidIndex(i) || !IsValidIndex(j)) return std::unexpected(FixedArrayError::indexOutOfRange);
    std::swap(storage[i], storage[j]);
    return {};
  }
};

template <class Element>
using FixedArray512 = FixedArray<Element, 512>;
template <class Element>
using FixedArray32 = FixedArray<Element, 32>;

static_assert(sizeof(FixedArray512<std::uint8_t>) == 512 && alignof(FixedArray512<std::uint8_t>) == 1);
static_assert(sizeof(FixedArray32<std::uint8_t>) == 32 && alignof(FixedArray32<std::uint8_t>) == 1);
static_assert(std::is_trivially_copyable_v<FixedArray512<std::uint8_t>> &&
              std::is_standard_layout_v<FixedArray512<std::uint8_t>>);

enum class StringEncoding { utf8, utf16LittleEndian };

// Decodes all N bytes (no terminator is looked for: zero bytes become NUL characters); none when the
// bytes are not valid in the encoding. The text is returned as UTF-8.
std::optional<std::string> StringFromBytes(std::span<const std::uint8_t> bytes, StringEncoding encoding);

template <std::size_t N>
std::optional<std::string> StringFromFixedArray(const FixedArray<std::uint8_t, N>& array, StringEncoding encoding) {
  return array.withUnsafeBufferPointer(
      [&](std::span<const std::uint8_t, N> bytes) { return StringFromBytes(bytes, encoding); });
}
