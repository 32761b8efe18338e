// The bridge's memory queue: first in, first out, and the oldest make way at either bound.

#include <gtest/gtest.h>

#include "Source/Actors/Bridge/ParkedEvents.h"

namespace {

ParkedEvents::Entry Of(std::uint8_t tag, std::size_t size = 4) { return ParkedEvents::Entry(size, tag); }

std::vector<std::uint8_t> Tags(ParkedEvents& queue) {
  std::vector<std::uint8_t> tags;
  while (!queue.Empty()) {
    tags.push_back(queue.Front()[0]);
    queue.PopFront();
  }
  return tags;
}

TEST(ParkedEvents, KeepsOrderAndDropsTheOldestAtEitherBound) {
  struct Case {
    std::size_t maxEntries, maxBytes;
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> kept;
    std::size_t dropped;
  };
  const Case cases[] = {
      {10, 100, {4, 4, 4}, {0, 1, 2}, 0},  // within both bounds
      {2, 100, {4, 4, 4, 4}, {2, 3}, 2},   // entry bound
      {10, 10, {4, 4, 4}, {1, 2}, 1},      // byte bound
      {10, 10, {4, 4, 8}, {2}, 2},         // one large entry pushes out two
      {10, 10, {4, 20}, {1}, 1},           // an entry over the byte bound is kept alone
      {0, 100, {4, 4}, {1}, 1},            // an entry bound of 0 keeps the newest
  };
  for (const Case& c : cases) {
    ParkedEvents queue(c.maxEntries, c.maxBytes);
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      dropped += queue.Push(Of(static_cast<std::uint8_t>(i), c.sizes[i]));
    EXPECT_EQ(dropped, c.dropped);
    std::size_t bytes = 0;
    for (std::uint8_t tag : c.kept) bytes += c.sizes[tag];
    EXPECT_EQ(queue.Bytes(), bytes);
    EXPECT_EQ(Tags(queue), c.kept);
    EXPECT_EQ(queue.Bytes(), 0u);
  }
}

}  // namespace
