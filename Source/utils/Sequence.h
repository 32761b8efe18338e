#pragma once
// Lazy sequence combinators: a type-erased sequence pulled with next(), one built by putting
// elements before another sequence, one by appending elements that closures produce on demand.

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

template <class T>
class AnySequence {
 public:
  explicit AnySequence(std::function<std::optional<T>()> next) : next_(std::move(next)) {}
  std::optional<T> next() { return next_(); }

  // Single-pass iteration for range-for.
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(AnySequence* owner) : owner_(owner) { ++*this; }
    const T& operator*() const { return *current_; }
    iterator& operator++() {
      current_ = owner_->next();
      if (!current_) owner_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return owner_ == nullptr; }

   private:
    AnySequence* owner_ = nullptr;
    std::optional<T> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  std::function<std::optional<T>()> next_;
};

// The `prefix` elements first, then those of `base`.
template <class Range, class T = std::ranges::range_value_t<Range>>
AnySequence<T> prefixed(Range base, std::vector<T> prefix) {
  auto state = std::make_shared<std::pair<Range, std::vector<T>>>(std::move(base), std::move(prefix));
  std::size_t index = 0;
  auto it = std::ranges::begin(state->first);
  return AnySequence<T>([state, index, it]() mutable -> std::optional<T> {
    if (index < state->second.size()) return state->second[index++];
    if (it == std::ranges::end(state->first)) return std::nullopt;
    return *it++;
  });
}

// The elements of `base`, then one element per closure; each closure runs only when its element is
// reached.
template <class Range, class T = std::ranges::range_value_t<Range>>
AnySequence<T> lazySuffixed(Range base, std::vector<std::function<T()>> suffix) {
  auto state = std::make_shared<std::pair<Range, std::vector<std::function<T()>>>>(std::move(base), std::move(suffix));
  std::size_t index = 0;
  auto it = std::ranges::begin(state->first);
  return AnySequence<T>([state, index, it]() mutable -> std::optional<T> {
    if (it != std::ranges::end(state->first)) return *it++;
    if (index < state->second.size()) return state->second[index++]();
    return std::nullopt;
  });
}
