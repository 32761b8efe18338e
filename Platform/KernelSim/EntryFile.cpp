#include "Platform/KernelSim/EntryFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace Platform::KernelSim {

std::expected<std::vector<Entry>, std::string> ParseEntries(std::span<const std::uint8_t> bytes) {
  std::vector<Entry> entries;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (bytes.size() - offset < 4) return std::unexpected("size field cut short at offset " + std::to_string(offset));
    const std::uint32_t size =
        static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
        static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    if (size > kEntryFileMaxEntry) {
      return std::unexpected("entry of " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                             " is larger than " + std::to_string(kEntryFileMaxEntry));
    }
    offset += 4;
    if (bytes.size() - offset < size) {
      return std::unexpected("entry at offset " + std::to_string(offset - 4) + " is cut short");
    }
    entries.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                         bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    offset += size;
  }
  return entries;
}

std::expected<std::vector<Entry>, std::string> ReadEntryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + std::strerror(errno));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(path + ": read failed");
  auto entries = ParseEntries(bytes);
  if (!entries) return std::unexpected(path + ": " + entries.error());
  return entries;
}

bool WriteEntry(std::FILE* file, std::span<const std::uint8_t> entry) {
  if (entry.size() > 0xFFFFFFFFu) return false;
  const auto size = static_cast<std::uint32_t>(entry.size());
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
  return std::fwrite(head, 1, 4, file) == 4 && std::fwrite(entry.data(), 1, entry.size(), file) == entry.size();
}

}  // namespace Platform::KernelSim
