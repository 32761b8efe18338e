#pragma once
// SMBIOS: the entry point and structure table of the machine's firmware, and the identity strings the
// hardware information keeps from them. The table is outside input: every structure is checked to lie
// inside it before it is read, and one shorter than its 4-byte header or running past the table ends
// the walk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "NtCompat/Status.h"

namespace HardwareInfo {

// What the firmware gives: the entry-point structure and the structure table, as the system exposes
// them (sysfs: smbios_entry_point and DMI).
struct SmbiosTables {
  std::vector<std::uint8_t> entryPoint;
  std::vector<std::uint8_t> table;
};

// Reads `folder`/smbios_entry_point and `folder`/DMI. When the entry point is a 3.x one ("_SM3_"), a
// 2.x entry point ("_SM_", table length at 0x16) describing the same table is put in its place, since
// only that form says how long the table is to the reader below. Nothing when either file cannot be
// read or the entry point has neither form.
std::optional<SmbiosTables> ReadSmbiosTables(const std::string& folder);
inline constexpr const char* kSystemSmbiosFolder = "/sys/firmware/dmi/tables";

// A 2.x entry point (31 bytes, checksums set) for a table of `tableLength` bytes (at most 0xFFFF), with
// the version and largest-structure size of the 3.x entry point `entryPoint3`.
std::vector<std::uint8_t> SynthesizeEntryPoint2(std::span<const std::uint8_t> entryPoint3, std::uint32_t tableLength);

// Copies the table into `buffer`: the length the 2.x entry point gives (u16 at 0x16), at most the
// table's own. STATUS_INVALID_PARAMETER_2 without `length`; STATUS_NOT_FOUND without tables;
// STATUS_REVISION_MISMATCH for an entry point too short or not starting with "_SM_";
// STATUS_BUFFER_TOO_SMALL with the needed length in `*length` when the buffer is shorter;
// STATUS_INVALID_PARAMETER_1 without a buffer. On success `*length` is the count copied.
NTSTATUS GetSmbiosTables(const std::optional<SmbiosTables>& tables, std::uint8_t* buffer, std::uint32_t* length);

// The identity fields kept from the first structure of types 0 to 3. Strings that are absent,
// empty or out of reach stay nullopt.
struct SmbiosIdentity {
  std::optional<std::string> biosVendor, biosVersion, biosReleaseDate;
  std::optional<std::string> systemManufacturer, systemProductName, systemSerialNumber, systemSku;
  std::optional<std::array<std::uint8_t, 16>> systemUuid;
  std::optional<std::string> boardManufacturer, boardProduct;
  std::optional<std::string> chassisManufacturer;
  std::optional<std::uint8_t> chassisType;
};

// Walks `table` (its last byte is taken as 0, as the firmware's reader forces it) once per wanted type.
SmbiosIdentity ExtractSmbiosData(std::span<const std::uint8_t> table);

// String `index` (from 1) of the structure at `offset` whose formatted area is `length` bytes:
// STATUS_NOT_FOUND for index 0, an empty set, an index past the set or an empty string.
NTSTATUS SmbiosString(std::span<const std::uint8_t> table, std::size_t offset, std::uint8_t length, std::uint8_t index,
                      std::string* out);

}  // namespace HardwareInfo
