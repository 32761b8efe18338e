#pragma once
// Byte layout of the correlator configuration blob (version 7). Records are packed little-endian with
// no gaps, so every field is read with a byte copy. A reference is an 8-byte field that holds the
// address of the data it names once the configuration loader has relocated the blob.

#include <cstdint>

#include "Source/Core/Configuration/ConfigReader.h"

namespace Correlators::Layout {

// Unaligned reads of a record's fields, through the configuration readers' one field read.
inline std::uint16_t LoadU16(const std::uint8_t* p) { return ConfigurationManager::ReadField<std::uint16_t>(p, 0); }
inline std::uint32_t LoadU32(const std::uint8_t* p) { return ConfigurationManager::ReadField<std::uint32_t>(p, 0); }
inline std::uint64_t LoadU64(const std::uint8_t* p) { return ConfigurationManager::ReadField<std::uint64_t>(p, 0); }

constexpr std::uint16_t kNone = 0xFFFF;
constexpr std::uint32_t kVersion = 7;

// Configuration header.
constexpr std::size_t kConfigVersion = 0;
constexpr std::size_t kConfigSpecCount = 4;
constexpr std::size_t kConfigSpecs = 6;
constexpr std::size_t kConfigSize = 14;

// Correlator specification. The counts at 14, 24, 36, 46 and 56 are not used to run the engine; the
// validator checks the indexes of the other records against them.
constexpr std::size_t kSpecId = 0;
constexpr std::size_t kSpecFlags = 8;
constexpr std::size_t kSpecWildcardTableCount = 10;
constexpr std::size_t kSpecInstanceTableCount = 12;
constexpr std::size_t kSpecLookupCount = 14;
constexpr std::size_t kSpecLookups = 16;
constexpr std::size_t kSpecCellCount = 24;
constexpr std::size_t kSpecInputsPerState = 26;
constexpr std::size_t kSpecMatrix = 28;
constexpr std::size_t kSpecActionListCount = 36;
constexpr std::size_t kSpecActionLists = 38;
constexpr std::size_t kSpecRollupCount = 46;
constexpr std::size_t kSpecRollups = 48;
constexpr std::size_t kSpecTimerCount = 56;
constexpr std::size_t kSpecTimers = 58;
constexpr std::size_t kSpecSize = 66;
constexpr std::uint16_t kSpecFlagRecapture = 4;

// Lookup.
constexpr std::size_t kLookupKeyFieldCount = 0;
constexpr std::size_t kLookupKeyFields = 2;
constexpr std::size_t kLookupParent = 10;
constexpr std::size_t kLookupProjectionCount = 12;
constexpr std::size_t kLookupProjection = 14;
constexpr std::size_t kLookupInstanceTable = 22;
constexpr std::size_t kLookupWildcardTable = 24;
constexpr std::size_t kLookupEnlistmentCount = 26;
constexpr std::size_t kLookupEnlistments = 28;
constexpr std::size_t kLookupAccumulatorCount = 36;
constexpr std::size_t kLookupCaptureSlotCount = 38;
constexpr std::size_t kLookupCaptureSlot = 40;
constexpr std::size_t kLookupCaptureFieldCount = 42;
constexpr std::size_t kLookupCaptureFields = 44;
constexpr std::size_t kLookupSize = 60;

// Wildcard enlistment of a lookup.
constexpr std::size_t kEnlistTable = 0;
constexpr std::size_t kEnlistDimensionCount = 2;
constexpr std::size_t kEnlistDimensions = 4;
constexpr std::size_t kEnlistSize = 12;

// Transition cell.
constexpr std::size_t kCellNextState = 0;
constexpr std::size_t kCellActionList = 2;
constexpr std::size_t kCellSize = 4;

// Action list and action.
constexpr std::size_t kListCount = 0;
constexpr std::size_t kListActions = 2;
constexpr std::size_t kListSize = 10;
constexpr std::size_t kActionKind = 0;
constexpr std::size_t kActionGuardLow = 2;
constexpr std::size_t kActionGuardHigh = 10;
constexpr std::size_t kActionAccumulator = 18;
constexpr std::size_t kActionOperand = 20;
constexpr std::size_t kActionSize = 28;

enum ActionKind : std::uint16_t {
  kActionAdd = 0,
  kActionSetState = 1,
  kActionRollup = 2,
  kActionCapture = 3,
  kActionStartTimer = 4,
  kActionCancelTimer = 5,
  kActionSet = 6,
  kActionCopyField = 7,
  kActionSubtract = 8,
};

// Rollup and its items.
constexpr std::size_t kRollupEventType = 0;
constexpr std::size_t kRollupDimensionCount = 4;
constexpr std::size_t kRollupDimensions = 6;
constexpr std::size_t kRollupFieldCount = 14;
constexpr std::size_t kRollupFields = 16;
constexpr std::size_t kRollupParameterCount = 24;
constexpr std::size_t kRollupParameters = 26;
constexpr std::size_t kRollupAccumulatorCount = 34;
constexpr std::size_t kRollupAccumulators = 36;
constexpr std::size_t kRollupStateField = 44;
constexpr std::size_t kRollupSize = 46;
constexpr std::size_t kDimensionItemSize = 6;
constexpr std::size_t kFieldItemSize = 4;
constexpr std::size_t kParameterItemSize = 12;
constexpr std::size_t kAccumulatorItemSize = 4;
constexpr std::size_t kRawArraySize = 10;

// Timer specification.
constexpr std::size_t kTimerKey = 0;
constexpr std::size_t kTimerDelay = 8;
constexpr std::size_t kTimerId = 12;
constexpr std::size_t kTimerSize = 14;

// Parts of a correlator key: id << 20 | lookup << 12 | input.
constexpr std::uint64_t KeyId(std::uint64_t key) { return key >> 20; }
constexpr std::uint16_t KeyLookup(std::uint64_t key) { return static_cast<std::uint16_t>((key >> 12) & 0xFF); }
constexpr std::uint16_t KeyInput(std::uint64_t key) { return static_cast<std::uint16_t>(key & 0xFFF); }

}  // namespace Correlators::Layout
