#pragma once
// The layout of DFA channel blobs: the channel header fields the loaders check, the single DFA header
// (versions 2 to 5), the container of several DFAs, transition entries, capture programs and capture
// records. Every field is little-endian and unaligned; readers go through Load<T>.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Dfa {

template <typename T>
inline T Load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Channel blob header.
inline constexpr std::uint32_t kBlobMagic = 0xAAAAAAAA;
inline constexpr std::uint16_t kBlobVersion = 1;
inline constexpr std::size_t kBlobMagicOffset = 0;
inline constexpr std::size_t kBlobVersionOffset = 4;
inline constexpr std::size_t kBlobTypeOffset = 10;
inline constexpr std::size_t kBlobRootOffset = 20;
inline constexpr std::size_t kBlobHeaderSize = 28;

inline constexpr std::uint16_t kBlobTypePatternTable = 4;
inline constexpr std::uint16_t kBlobTypeStringDfaTable = 5;
inline constexpr std::uint16_t kBlobTypeMultimatchTable = 10;
inline constexpr std::uint16_t kBlobTypeSubstitutionTable = 12;

// Sizes of the table records.
inline constexpr std::size_t kStringDfaEntrySize = 12;     // u32 tag, reference to a DFA header
inline constexpr std::size_t kMultimatchEntrySize = 24;    // u32 count, ref results, u32, ref DFA
inline constexpr std::size_t kSubstitutionEntrySize = 24;  // u32, ref DFA, u8 captures, 3 bytes, ref data
inline constexpr std::size_t kMatchResultSize = 12;        // u32, u16, u32, u16
inline constexpr std::size_t kReplacementMinSize = 10;

// Single DFA header.
inline constexpr std::size_t kHeaderVersion = 0;
inline constexpr std::size_t kHeaderFlags = 2;
inline constexpr std::size_t kHeaderMapCount = 4;
inline constexpr std::size_t kHeaderCaptureCount = 6;
inline constexpr std::size_t kHeaderCaptureRows = 7;
inline constexpr std::size_t kHeaderClassMap = 8;
inline constexpr std::size_t kHeaderClassBytes = 12;
inline constexpr std::size_t kHeaderV2Transitions = 16;
inline constexpr std::size_t kHeaderV2Programs = 20;
inline constexpr std::size_t kHeaderStateIndex = 16;
inline constexpr std::size_t kHeaderTransitions = 20;
inline constexpr std::size_t kHeaderPrograms = 24;
inline constexpr std::size_t kHeaderV2Size = 24;
inline constexpr std::size_t kHeaderSize = 28;  // versions 3 to 5; also the room the loaders demand

// Header flags.
inline constexpr std::uint16_t kFlagReverse = 0x0001;
inline constexpr std::uint16_t kFlagStartProgram = 0x0002;
inline constexpr std::uint16_t kFlagStateIndex = 0x0004;
inline constexpr std::uint16_t kFlagContainer = 0x0008;
inline constexpr std::uint16_t kFlagGates = 0x0010;
inline constexpr std::uint16_t kFlagDelimiterIsClass1 = 0x0020;
inline constexpr std::uint16_t kFlagCodePoints = 0x0040;
inline constexpr std::uint16_t kFlagBytes = 0x0080;
inline constexpr std::uint16_t kFlagReserved = 0x0100;
inline constexpr std::uint16_t kFlagOrResults = 0x0200;
inline constexpr std::uint16_t kInputKindMask = 0x00C0;

// Container header.
inline constexpr std::size_t kContainerCount = 4;         // N, or G with gates
inline constexpr std::size_t kContainerOffsets = 8;       // without gates
inline constexpr std::size_t kContainerMainCount = 8;     // M, with gates
inline constexpr std::size_t kContainerGateOffsets = 12;  // with gates

// Class map entries.
inline constexpr std::size_t kMapEntrySize = 6;    // u16 first, u16 end, u16 value
inline constexpr std::size_t kMapEntry2Size = 10;  // u32 first, u32 end, u16 value
inline constexpr std::uint16_t kMapDirectClass = 0xFF00;

// Transition entries.
inline constexpr std::uint32_t kEntryLast = 0x01;
inline constexpr std::uint32_t kEntryAccept = 0x02;
inline constexpr std::uint32_t kEntryDefault = 0x04;
inline constexpr std::uint32_t kEntryProgram = 0x08;
inline constexpr std::uint32_t kTargetDead = 0xFFFF;
constexpr std::uint8_t EntryClass(std::uint32_t entry) { return static_cast<std::uint8_t>(entry >> 8); }
constexpr std::uint16_t EntryTarget(std::uint32_t entry) { return static_cast<std::uint16_t>(entry >> 16); }

// Capture programs: 3-byte instructions.
inline constexpr std::size_t kInstructionSize = 3;
inline constexpr std::uint8_t kOpCopyRow = 0;
inline constexpr std::uint8_t kOpCaptureStart = 1;
inline constexpr std::uint8_t kOpCaptureEnd = 2;
inline constexpr std::uint8_t kOpEnd = 3;
inline constexpr std::uint8_t kOpBits16 = 4;
inline constexpr std::uint8_t kOpBits32 = 5;
inline constexpr std::uint8_t kOpBits48 = 6;

// The dead state, and the result of an input that ended in a state that does not accept.
inline constexpr std::uint64_t kDeadState = 0x0FFFFFFFFFFFFFFFull;

inline constexpr std::uint8_t kMaxCaptures = 9;
inline constexpr std::uint32_t kMaxCaptureRecords = 64;
inline constexpr std::uint32_t kUnsetPosition = 0xFFFFFFFF;

}  // namespace Dfa

// One capture: string indexes and positions of its start and end (0xFFFFFFFF: not set). Also the
// layout of the caller's capture array.
struct _DFA_CAPTURE {
  std::uint8_t StartString;
  std::uint8_t EndString;
  std::uint16_t Zero;
  std::uint32_t Start;
  std::uint32_t End;
};
static_assert(sizeof(_DFA_CAPTURE) == 12);
