#pragma once
// Builds relocated classifier blobs: pointer slots hold real addresses into the buffer.

#include <cstdint>
#include <cstring>
#include <vector>

namespace ClassifierBlobs {

struct EntrySpec {
  std::vector<std::uint64_t> tags;
  std::vector<std::uint8_t> hash;
  std::uint16_t tagType = 3;  // type and length of every tag item
  std::uint16_t tagLength = 8;
};

class Builder {
 public:
  explicit Builder(std::vector<EntrySpec> entries, std::uint32_t version = 3) : buffer_(4096, 0) {
    const std::size_t entriesAt = 16;
    std::size_t next = entriesAt + 20 * entries.size();
    Put32(0, version);
    Put32(4, static_cast<std::uint32_t>(entries.size()));
    Put64(8, entries.empty() ? 0 : Address(entriesAt));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const EntrySpec& e = entries[i];
      const std::size_t entry = entriesAt + 20 * i;
      const std::size_t items = next;
      next += 12 * e.tags.size();
      Put16(entry, static_cast<std::uint16_t>(e.tags.size()));
      Put64(entry + 2, e.tags.empty() ? 0 : Address(items));
      for (std::size_t t = 0; t < e.tags.size(); ++t) {
        Put16(items + 12 * t, e.tagType);
        Put16(items + 12 * t + 2, e.tagLength);
        Put64(items + 12 * t + 4, Address(next));
        Put64(next, e.tags[t]);
        next += 8;
      }
      Put16(entry + 10, static_cast<std::uint16_t>(e.hash.size()));
      Put64(entry + 12, Address(next));
      std::memcpy(buffer_.data() + next, e.hash.data(), e.hash.size());
      next += e.hash.size();
    }
    used_ = next;
  }

  const std::uint8_t* Data() const { return buffer_.data(); }
  std::uint64_t Length() const { return used_; }
  std::uint64_t Address(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(buffer_.data()) + offset; }

  // Entry field offsets, for mutation.
  static std::size_t EntryAt(std::size_t i) { return 16 + 20 * i; }
  std::uint64_t Get64(std::size_t at) const {
    std::uint64_t v = 0;
    std::memcpy(&v, buffer_.data() + at, 8);
    return v;
  }
  void Put16(std::size_t at, std::uint16_t v) { std::memcpy(buffer_.data() + at, &v, 2); }
  void Put32(std::size_t at, std::uint32_t v) { std::memcpy(buffer_.data() + at, &v, 4); }
  void Put64(std::size_t at, std::uint64_t v) { std::memcpy(buffer_.data() + at, &v, 8); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

}  // namespace ClassifierBlobs
