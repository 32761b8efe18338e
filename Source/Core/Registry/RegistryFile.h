#pragma once
// The byte form of the registry tree (the file Registry.bin): the tree depth-first, one element per
// node, each a tag byte and its fields, little-endian, names in UTF-16LE without terminator:
//   0x01 store       GUID (16 bytes)
//   0x02 collection  GUID (16 bytes), in the last store
//   0x03 record      u16 name bytes, name, in the last collection
//   0x04 attribute   u16 name bytes, name, u32 value bytes, value, in the last record
// No header, count or checksum. Volatile collections and records are left out with everything below.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "NtCompat/Status.h"
#include "Source/Core/Registry/RegistryTree.h"

namespace Registry {

inline constexpr std::uint8_t kTagStore = 0x01;
inline constexpr std::uint8_t kTagCollection = 0x02;
inline constexpr std::uint8_t kTagRecord = 0x03;
inline constexpr std::uint8_t kTagAttribute = 0x04;

// Merges the elements of `data` into `tree` until the first element that is bad, misplaced or cut
// short; everything before it stays. STATUS_SUCCESS when every byte was used; STATUS_QV_ALREADY_STARTED
// for an element that no level takes (the levels unwind to the top, where only a store may stand);
// STATUS_INVALID_PARAMETER for an element cut short or with an odd or oversized name length;
// STATUS_INSUFFICIENT_RESOURCES when a node could not be allocated.
NTSTATUS ParseRegistryBytes(Tree& tree, const std::uint8_t* data, std::size_t size);

// The byte form of every non-volatile node.
NTSTATUS SerializeRegistry(const Tree& tree, std::vector<std::uint8_t>* bytes);

}  // namespace Registry
