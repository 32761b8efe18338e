#pragma once
// Readers of the records of a relocated configuration blob. Every read checks that the record, and the
// array a link points to, lies wholly inside the blob, so a reader never reads outside it even on a
// blob that failed validation; ValidateAndFixUpConfig adds the checks of meaning (order, indices,
// nesting) on top of these.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "NtCompat/Status.h"
#include "Source/Core/Configuration/ConfigFormat.h"

namespace ConfigurationManager {

// Unaligned little-endian reads of a record's fields.
template <typename T>
inline T ReadField(const std::uint8_t* record, std::uint32_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// A counted text: length in bytes, then the text. An 8-bit text is zero-terminated and its length
// counts the terminator; a wide text is UTF-16LE of exactly `length` bytes.
struct CountedText {
  std::uint16_t length = 0;
  const std::uint8_t* text = nullptr;  // null for a null link

  // The 8-bit text without its terminator (empty for a null text).
  std::string_view Narrow() const {
    return text == nullptr || length == 0 ? std::string_view{}
                                          : std::string_view(reinterpret_cast<const char*>(text), length - 1u);
  }
  std::uint32_t WideUnits() const { return length / 2u; }
  char16_t WideAt(std::uint32_t i) const { return static_cast<char16_t>(ReadField<std::uint16_t>(text, i * 2u)); }
};

struct ConfigHeader {
  std::uint32_t magic = 0;
  std::uint32_t formatVersion = 0;
  std::uint32_t baseId = 0;
  std::uint32_t buildId = 0;
  std::uint32_t platformId = 0;
  std::uint32_t size = 0;
  std::uint16_t configurationCount = 0;
};

// The root record with each table resolved to its first entry (null when its count is 0).
struct RootRecord {
  const std::uint8_t* record = nullptr;
  std::uint16_t totalClassCount = 0;
  std::uint16_t moduleCount = 0;
  const std::uint8_t* modules = nullptr;
  std::uint16_t secondListCount = 0;
  std::uint16_t singletonCount = 0;
  const std::uint8_t* singletons = nullptr;
  std::uint16_t busServiceCount = 0;
  const std::uint8_t* busServices = nullptr;
  std::uint16_t sourceCount = 0;
  const std::uint8_t* sources = nullptr;
  std::uint16_t receiverCount = 0;
  const std::uint8_t* receivers = nullptr;
  std::uint16_t filterCount = 0;
  const std::uint8_t* filters = nullptr;
  std::uint16_t slotCount = 0;
  const std::uint8_t* slots = nullptr;
  std::uint16_t programCount = 0;
  const std::uint8_t* programs = nullptr;
  std::uint16_t routedTypeCount = 0;
  const std::uint8_t* routedTypes = nullptr;  // u32 each
  const std::uint8_t* routes = nullptr;       // parallel to routedTypes
  std::uint16_t fieldTableWords = 0;
  const std::uint8_t* fieldTable = nullptr;
  std::uint16_t eventEntryCount = 0;
  const std::uint8_t* eventEntries = nullptr;

  std::uint32_t FieldCount() const { return fieldTableWords / kFieldTableEntryWords; }
  std::uint32_t RoutedType(std::uint32_t i) const { return ReadField<std::uint32_t>(routedTypes, i * 4u); }
};

struct ModuleRecord {
  CountedText name;
  CountedText version;
  std::uint16_t kind = 0;
  std::uint16_t classCount = 0;
  const std::uint8_t* classIds = nullptr;

  std::uint32_t ClassId(std::uint32_t i) const { return ReadField<std::uint32_t>(classIds, i * 4u); }
};

// Class entry (event sources) and the class part of a configurable entry.
struct ClassEntry {
  std::uint32_t classId = 0;
  std::uint16_t serviceReferenceCount = 0;
  std::uint16_t serviceReferenceBytes = 0;
  const std::uint8_t* serviceReferences = nullptr;  // u16 indices into the bus services

  std::uint16_t ServiceReference(std::uint32_t i) const { return ReadField<std::uint16_t>(serviceReferences, i * 2u); }
};

// Configurable entry (singletons, receivers, filters): a class entry and its configuration record.
struct ConfigurableEntry {
  ClassEntry entry;
  std::uint16_t recordSize = 0;
  const std::uint8_t* record = nullptr;  // null when recordSize is 0
};

struct BusServiceEntry {
  std::uint32_t classId = 0;
  std::uint32_t interfaceId = 0;
};

// Receiver slot (dispatch target): the receiver it names and the parameter handed with every event.
struct ReceiverSlot {
  std::uint16_t receiverIndex = 0;
  std::uint64_t parameter = 0;  // the linked u64; 0 for a null link
};

// Event route (event-type record), parallel to the routed event types.
struct EventRoute {
  std::uint16_t hasPrograms = 0;  // also read as a cursor depth by the bus: never trusted to size memory
  std::uint16_t programCount = 0;
  std::uint16_t programBytes = 0;
  const std::uint8_t* programs = nullptr;  // u16 indices into the dispatch programs

  std::uint16_t Program(std::uint32_t i) const { return ReadField<std::uint16_t>(programs, i * 2u); }
};

struct InstructionList {
  std::uint16_t count = 0;
  std::uint16_t bytes = 0;
  const std::uint8_t* instructions = nullptr;

  std::uint32_t At(std::uint32_t i) const { return ReadField<std::uint32_t>(instructions, i * kInstructionSize); }
};

inline std::uint16_t InstructionOperation(std::uint32_t instruction) {
  return static_cast<std::uint16_t>(instruction & 0xFFFF);
}
inline std::uint16_t InstructionOperand(std::uint32_t instruction) {
  return static_cast<std::uint16_t>(instruction >> 16);
}

// Dispatch program (step).
struct DispatchProgram {
  std::uint16_t filterIndex = 0;  // at or beyond the filter count: ends the event's dispatch
  InstructionList whenTrue;
  InstructionList whenFalse;
};

struct FieldTableEntry {
  std::uint16_t valueType = 0;
  std::uint16_t word1 = 0;  // carried, not interpreted
  std::uint16_t word2 = 0;
};

struct FieldListEntry {
  std::uint16_t fieldId = 0;
  std::uint16_t ordinal = 0;
  std::uint16_t flags = 0;  // bit 0: optional
};

struct EventEntry {
  std::uint32_t eventType = 0;
  std::uint8_t firstTransmission = 0;
  std::uint8_t secondTransmission = 0;
  std::uint16_t fieldCount = 0;
  const std::uint8_t* fields = nullptr;

  FieldListEntry Field(std::uint32_t i) const {
    const std::uint8_t* at = fields + i * kFieldListEntrySize;
    return {ReadField<std::uint16_t>(at, 0), ReadField<std::uint16_t>(at, 2), ReadField<std::uint16_t>(at, 4)};
  }
};

struct CertificatePin {
  std::uint16_t certificateLength = 0;
  std::uint16_t chainDepth = 0;
  std::uint16_t digestLength = 0;
  const std::uint8_t* digest = nullptr;
};

struct DnsFallback {
  CountedText hostName;  // wide
  std::uint16_t addressCount = 0;
  const std::uint8_t* addresses = nullptr;  // counted wide texts, 10 bytes each
};

// Communication record of the cloud communication singleton.
struct CommunicationRecord {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t logSize = 0;
  CountedText hostName;  // wide
  std::uint16_t port = 0;
  std::uint16_t certificateCount = 0;
  const std::uint8_t* certificates = nullptr;
  std::uint16_t dnsFallbackCount = 0;
  const std::uint8_t* dnsFallbacks = nullptr;
};

// Reads the records of one relocated blob. Every function returns STATUS_SUCCESS, or
// STATUS_INVALID_PARAMETER for an index outside its table, or STATUS_UNSUCCESSFUL when a record or the
// array it links to does not lie inside the blob.
class ConfigReader {
 public:
  ConfigReader(const std::uint8_t* blob, std::uint64_t size) : blob_(blob), size_(size) {}

  const std::uint8_t* Blob() const { return blob_; }
  std::uint64_t Size() const { return size_; }

  NTSTATUS ReadHeader(ConfigHeader* out) const;
  NTSTATUS ReadRoot(RootRecord* out) const;

  NTSTATUS ReadModule(const RootRecord& root, std::uint32_t index, ModuleRecord* out) const;
  NTSTATUS ReadSingleton(const RootRecord& root, std::uint32_t index, ConfigurableEntry* out) const;
  NTSTATUS ReadBusService(const RootRecord& root, std::uint32_t index, BusServiceEntry* out) const;
  NTSTATUS ReadSource(const RootRecord& root, std::uint32_t index, ClassEntry* out) const;
  NTSTATUS ReadReceiver(const RootRecord& root, std::uint32_t index, ConfigurableEntry* out) const;
  NTSTATUS ReadFilter(const RootRecord& root, std::uint32_t index, ConfigurableEntry* out) const;
  NTSTATUS ReadSlot(const RootRecord& root, std::uint32_t index, ReceiverSlot* out) const;
  NTSTATUS ReadProgram(const RootRecord& root, std::uint32_t index, DispatchProgram* out) const;
  NTSTATUS ReadRoute(const RootRecord& root, std::uint32_t index, EventRoute* out) const;
  NTSTATUS ReadFieldTableEntry(const RootRecord& root, std::uint32_t fieldId, FieldTableEntry* out) const;
  NTSTATUS ReadEventEntry(const RootRecord& root, std::uint32_t index, EventEntry* out) const;

  // Index of `eventType` among the routed types / event entries (binary search over the ascending
  // tables); STATUS_NOT_FOUND when absent.
  NTSTATUS FindRoute(const RootRecord& root, std::uint32_t eventType, std::uint32_t* index) const;
  NTSTATUS FindEventEntry(const RootRecord& root, std::uint32_t eventType, std::uint32_t* index) const;

  // The configuration record of the cloud communication singleton, and its pins and fallbacks.
  NTSTATUS ReadCommunicationRecord(const ConfigurableEntry& singleton, CommunicationRecord* out) const;
  NTSTATUS ReadCertificatePin(const CommunicationRecord& record, std::uint32_t index, CertificatePin* out) const;
  NTSTATUS ReadDnsFallback(const CommunicationRecord& record, std::uint32_t index, DnsFallback* out) const;
  NTSTATUS ReadDnsAddress(const DnsFallback& fallback, std::uint32_t index, CountedText* out) const;

 private:
  bool Contains(const std::uint8_t* at, std::uint64_t bytes) const;
  // The array that the link at `link` points to, `count` entries of `entrySize` bytes; a null link is
  // accepted only for an empty array.
  bool Resolve(const std::uint8_t* link, std::uint64_t count, std::uint64_t entrySize, const std::uint8_t** out) const;
  bool ReadNarrowText(const std::uint8_t* at, CountedText* out) const;
  bool ReadWideText(const std::uint8_t* at, CountedText* out) const;
  NTSTATUS ReadClassEntry(const std::uint8_t* at, ClassEntry* out) const;
  NTSTATUS ReadConfigurable(const std::uint8_t* table, std::uint32_t count, std::uint32_t index,
                            ConfigurableEntry* out) const;
  bool ReadInstructionList(const std::uint8_t* at, InstructionList* out) const;

  const std::uint8_t* blob_;
  std::uint64_t size_;
};

// The configuration whose records a component is being handed on this thread: a component's
// SetConfiguration gets a bare record, and the records it links to are only bounded by the whole blob.
// Null outside such a call.
const ConfigReader* ConfigurationBeingApplied();

// Marks `reader` as the configuration being applied on this thread for the scope's lifetime.
class ApplyingConfigurationScope {
 public:
  explicit ApplyingConfigurationScope(const ConfigReader& reader);
  explicit ApplyingConfigurationScope(const ConfigReader&& reader) = delete;  // it must outlive the scope
  ~ApplyingConfigurationScope();
  ApplyingConfigurationScope(const ApplyingConfigurationScope&) = delete;
  ApplyingConfigurationScope& operator=(const ApplyingConfigurationScope&) = delete;

 private:
  const ConfigReader* previous_;
};

}  // namespace ConfigurationManager
