#pragma once
// Tiny hand-made file heads for the file-type tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace FileTypeSamples {

using Bytes = std::vector<std::uint8_t>;

inline void PutLe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// `magic` at `offset` in a buffer of `size` bytes (zero elsewhere).
inline Bytes WithMagic(std::initializer_list<std::uint8_t> magic, std::size_t size = 64, std::size_t offset = 0) {
  Bytes b(size, 0);
  std::size_t i = offset;
  for (auto m : magic) b[i++] = m;
  return b;
}

// A two-section PE32 (or PE32+) image head of 0x800 bytes: e_lfanew 0x40, section alignment 0x1000,
// file alignment 0x200, size of image 0x3000, sections at 0x1000 and 0x2000.
struct Pe {
  static constexpr std::size_t kNt = 0x40;
  static constexpr std::size_t kOpt = kNt + 24;
  bool plus = false;

  std::size_t SectionTable() const { return kOpt + (plus ? 0xF0 : 0xE0); }
  std::size_t Section(int i) const { return SectionTable() + 40 * i; }
  std::size_t RvaCountOffset() const { return kOpt + (plus ? 108 : 92); }

  Bytes Build() const {
    Bytes b(0x800, 0);
    b[0] = 'M';
    b[1] = 'Z';
    PutLe32(b, 0x3C, kNt);
    b[kNt] = 'P';
    b[kNt + 1] = 'E';
    PutLe16(b, kNt + 6, 2);
    PutLe16(b, kNt + 0x14, plus ? 0xF0 : 0xE0);
    PutLe16(b, kOpt, plus ? 0x20B : 0x10B);
    PutLe32(b, kOpt + 0x20, 0x1000);
    PutLe32(b, kOpt + 0x24, 0x200);
    PutLe32(b, kOpt + 0x38, 0x3000);
    PutLe32(b, RvaCountOffset(), 16);
    SetSection(b, 0, 0x1000, 0x800, 0x400, 0x200);
    SetSection(b, 1, 0x2000, 0x100, 0x600, 0x200);
    return b;
  }

  void SetSection(Bytes& b, int i, std::uint32_t va, std::uint32_t vs, std::uint32_t raw, std::uint32_t rawSize) const {
    PutLe32(b, Section(i) + 8, vs);
    PutLe32(b, Section(i) + 12, va);
    PutLe32(b, Section(i) + 16, rawSize);
    PutLe32(b, Section(i) + 20, raw);
  }
};

// ZIP local file headers, each with its name, an optional extra field and `data` bytes of content.
struct ZipEntry {
  std::string_view name;
  Bytes extra;
  std::size_t dataSize = 0;
};

inline Bytes Zip(std::initializer_list<ZipEntry> entries) {
  Bytes b;
  for (const auto& e : entries) {
    const std::size_t at = b.size();
    b.resize(at + 30 + e.name.size() + e.extra.size() + e.dataSize, 0);
    PutLe32(b, at, 0x04034B50);
    PutLe32(b, at + 18, static_cast<std::uint32_t>(e.dataSize));
    PutLe16(b, at + 26, static_cast<std::uint16_t>(e.name.size()));
    PutLe16(b, at + 28, static_cast<std::uint16_t>(e.extra.size()));
    for (std::size_t i = 0; i < e.name.size(); ++i) b[at + 30 + i] = static_cast<std::uint8_t>(e.name[i]);
    for (std::size_t i = 0; i < e.extra.size(); ++i) b[at + 30 + e.name.size() + i] = e.extra[i];
  }
  return b;
}

// A thin Mach-O head: little-endian magic (0xFEEDFACF or 0xFEEDFACE) and `filetype` at offset 12.
inline Bytes MachO(bool is64, std::uint32_t filetype) {
  Bytes b(32, 0);
  PutLe32(b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
  PutLe32(b, 12, filetype);
  return b;
}

// A universal head with `count` architectures; the first points at `image` placed at 0x40.
inline Bytes Fat(std::uint32_t count, const Bytes& image, std::uint32_t imageOffset = 0x40) {
  Bytes b(imageOffset + image.size(), 0);
  PutBe32(b, 0, 0xCAFEBABE);
  PutBe32(b, 4, count);
  PutBe32(b, 16, imageOffset);
  for (std::size_t i = 0; i < image.size(); ++i) b[imageOffset + i] = image[i];
  return b;
}

}  // namespace FileTypeSamples
