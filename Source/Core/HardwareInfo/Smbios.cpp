#include "Source/Core/HardwareInfo/Smbios.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace HardwareInfo {
namespace {

constexpr std::uint8_t kEndOfTable = 127;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntryPoint2Size = 0x1F;
constexpr std::size_t kTableLengthOffset = 0x16;

std::optional<std::vector<std::uint8_t>> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool StartsWith(std::span<const std::uint8_t> bytes, const char* anchor) {
  const std::size_t n = std::strlen(anchor);
  return bytes.size() >= n && std::memcmp(bytes.data(), anchor, n) == 0;
}

std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return static_cast<std::uint8_t>(0x100 - sum);
}

// Where the structure at `offset` ends (after its string set's two NULs), or 0 when it is shorter
// than its header or runs past the table.
std::size_t StructureEnd(std::span<const std::uint8_t> table, std::size_t offset) {
  if (table.size() - offset < kHeaderSize) return 0;
  const std::uint8_t length = table[offset + 1];
  if (length < kHeaderSize || table.size() - offset < length) return 0;
  for (std::size_t at = offset + length; at + 1 < table.size(); ++at) {
    if (table[at] == 0 && table[at + 1] == 0) return at + 2;
  }
  return 0;
}

// The offset of the first structure of `type`, or nullopt.
std::optional<std::size_t> FindStructure(std::span<const std::uint8_t> table, std::uint8_t type) {
  std::size_t offset = 0;
  while (offset < table.size()) {
    const std::size_t end = StructureEnd(table, offset);
    if (end == 0 || table[offset] == kEndOfTable) return std::nullopt;
    if (table[offset] == type) return offset;
    offset = end;
  }
  return std::nullopt;
}

std::optional<std::string> StringAt(std::span<const std::uint8_t> table, std::size_t offset, std::size_t fieldOffset) {
  const std::uint8_t length = table[offset + 1];
  if (fieldOffset >= length) return std::nullopt;
  std::string text;
  if (!NT_SUCCESS(SmbiosString(table, offset, length, table[offset + fieldOffset], &text))) return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::uint8_t> SynthesizeEntryPoint2(std::span<const std::uint8_t> entryPoint3, std::uint32_t tableLength) {
  std::vector<std::uint8_t> eps(kEntryPoint2Size, 0);
  std::memcpy(eps.data(), "_SM_", 4);
  eps[5] = static_cast<std::uint8_t>(kEntryPoint2Size);
  if (entryPoint3.size() >= 9) {
    eps[6] = entryPoint3[7];  // major version
    eps[7] = entryPoint3[8];  // minor version
  }
  std::memcpy(eps.data() + 0x10, "_DMI_", 5);
  const auto length16 = static_cast<std::uint16_t>(tableLength > 0xFFFF ? 0xFFFF : tableLength);
  std::memcpy(eps.data() + kTableLengthOffset, &length16, 2);
  // The structure count is unknown (0); the table address is not used by a reader of sysfs.
  eps[0x1E] = static_cast<std::uint8_t>(eps[6] << 4 | (eps[7] & 0x0F));
  eps[0x15] = Checksum(eps.data() + 0x10, 0x0F);
  eps[4] = Checksum(eps.data(), kEntryPoint2Size);
  return eps;
}

std::optional<SmbiosTables> ReadSmbiosTables(const std::string& folder) {
  auto entryPoint = ReadWhole(folder + "/smbios_entry_point");
  auto table = ReadWhole(folder + "/DMI");
  if (!entryPoint || !table) return std::nullopt;
  if (StartsWith(*entryPoint, "_SM3_")) {
    *entryPoint = SynthesizeEntryPoint2(*entryPoint, static_cast<std::uint32_t>(table->size()));
  } else if (!StartsWith(*entryPoint, "_SM_")) {
    return std::nullopt;
  }
  return SmbiosTables{std::move(*entryPoint), std::move(*table)};
}

NTSTATUS GetSmbiosTables(const std::optional<SmbiosTables>& tables, std::uint8_t* buffer, std::uint32_t* length) {
  if (length == nullptr) return STATUS_INVALID_PARAMETER_2;
  if (!tables) return STATUS_NOT_FOUND;
  const std::vector<std::uint8_t>& eps = tables->entryPoint;
  if (eps.size() < kTableLengthOffset + 2 || !StartsWith(eps, "_SM_")) return STATUS_REVISION_MISMATCH;
  std::uint16_t tableLength;
  std::memcpy(&tableLength, eps.data() + kTableLengthOffset, 2);
  if (*length < tableLength) {
    *length = tableLength;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER_1;
  const std::size_t copied = std::min<std::size_t>(tableLength, tables->table.size());
  if (copied != 0) std::memcpy(buffer, tables->table.data(), copied);
  *length = static_cast<std::uint32_t>(copied);
  return STATUS_SUCCESS;
}

NTSTATUS SmbiosString(std::span<const std::uint8_t> table, std::size_t offset, std::uint8_t length, std::uint8_t index,
                      std::string* out) {
  if (index == 0 || offset > table.size() || table.size() - offset < length) return STATUS_NOT_FOUND;
  std::size_t at = offset + length;
  for (std::uint8_t number = 1;; ++number) {
    if (at >= table.size() || table[at] == 0) return STATUS_NOT_FOUND;  // the set ended first
    const auto* start = table.data() + at;
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, table.size() - at));
    if (nul == nullptr) return STATUS_NOT_FOUND;
    if (number == index) {
      out->assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nul - start));
      return STATUS_SUCCESS;
    }
    at += static_cast<std::size_t>(nul - start) + 1;
  }
}

SmbiosIdentity ExtractSmbiosData(std::span<const std::uint8_t> source) {
  SmbiosIdentity identity;
  if (source.empty()) return identity;
  std::vector<std::uint8_t> copy(source.begin(), source.end());
  copy.back() = 0;
  const std::span<const std::uint8_t> table(copy);

  if (const auto bios = FindStructure(table, 0); bios && table[*bios + 1] >= 9) {
    identity.biosVendor = StringAt(table, *bios, 4);
    identity.biosVersion = StringAt(table, *bios, 5);
    identity.biosReleaseDate = StringAt(table, *bios, 8);
  }
  if (const auto system = FindStructure(table, 1); system && table[*system + 1] >= 24) {
    identity.systemManufacturer = StringAt(table, *system, 4);
    identity.systemProductName = StringAt(table, *system, 5);
    identity.systemSerialNumber = StringAt(table, *system, 7);
    std::array<std::uint8_t, 16> uuid;
    std::memcpy(uuid.data(), table.data() + *system + 8, uuid.size());
    identity.systemUuid = uuid;
    if (table[*system + 1] >= 26) identity.systemSku = StringAt(table, *system, 25);
  }
  if (const auto board = FindStructure(table, 2); board && table[*board + 1] >= 6) {
    identity.boardManufacturer = StringAt(table, *board, 4);
    identity.boardProduct = StringAt(table, *board, 5);
  }
  if (const auto chassis = FindStructure(table, 3); chassis && table[*chassis + 1] >= 6) {
    identity.chassisManufacturer = StringAt(table, *chassis, 4);
    identity.chassisType = table[*chassis + 5];
  }
  return identity;
}

}  // namespace HardwareInfo
