#pragma once
// Files of data-queue entries (packaged events, for the bus-bridge pair): each entry is its size as a
// little-endian u32 followed by that many bytes, back to back, nothing else. The same framing the data
// queue uses, without its padding, so what the kernel side reads out of one queue can be replayed into
// another.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace Platform::KernelSim {

using Entry = std::vector<std::uint8_t>;

// The largest entry a file may hold: no data queue here takes more in one entry.
inline constexpr std::size_t kEntryFileMaxEntry = 1u << 20;

// Splits `bytes` into its entries. An error text (naming the offset) when a size field or an entry is
// cut short or an entry is larger than kEntryFileMaxEntry; nothing is returned then.
std::expected<std::vector<Entry>, std::string> ParseEntries(std::span<const std::uint8_t> bytes);
// Reads and parses a whole file.
std::expected<std::vector<Entry>, std::string> ReadEntryFile(const std::string& path);
// Appends one entry in the file's framing; false when the write fails.
bool WriteEntry(std::FILE* file, std::span<const std::uint8_t> entry);

}  // namespace Platform::KernelSim
