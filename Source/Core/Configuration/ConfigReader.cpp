#include "Source/Core/Configuration/ConfigReader.h"

namespace ConfigurationManager {

bool ConfigReader::Contains(const std::uint8_t* at, std::uint64_t bytes) const {
  if (blob_ == nullptr || at == nullptr) return false;
  const auto base = reinterpret_cast<std::uintptr_t>(blob_);
  const auto where = reinterpret_cast<std::uintptr_t>(at);
  if (where < base) return false;
  const std::uint64_t offset = where - base;
  return offset <= size_ && bytes <= size_ - offset;
}

bool ConfigReader::Resolve(const std::uint8_t* link, std::uint64_t count, std::uint64_t entrySize,
                           const std::uint8_t** out) const {
  *out = nullptr;
  if (!Contains(link, 8)) return false;
  const std::uint8_t* target = nullptr;
  std::memcpy(&target, link, sizeof target);
  if (target == nullptr) return count == 0;
  // count and entrySize are below 2^16 and 2^5: the product cannot overflow.
  if (!Contains(target, count * entrySize)) return false;
  // A target at the very end is acceptable only for an empty array.
  const auto offset = reinterpret_cast<std::uintptr_t>(target) - reinterpret_cast<std::uintptr_t>(blob_);
  if (offset >= size_) return false;
  *out = target;
  return true;
}

bool ConfigReader::ReadNarrowText(const std::uint8_t* at, CountedText* out) const {
  if (!Contains(at, kCountedTextSize)) return false;
  out->length = ReadField<std::uint16_t>(at, 0);
  if (!Resolve(at + 2, out->length, 1, &out->text)) return false;
  // The length counts the terminator, which must be there.
  if (out->text != nullptr && out->length != 0 && out->text[out->length - 1u] != 0) return false;
  return true;
}

bool ConfigReader::ReadWideText(const std::uint8_t* at, CountedText* out) const {
  if (!Contains(at, kCountedTextSize)) return false;
  out->length = ReadField<std::uint16_t>(at, 0);
  if (out->length % 2 != 0) return false;
  return Resolve(at + 2, out->length, 1, &out->text);
}

namespace {
thread_local const ConfigReader* tApplying = nullptr;
}  // namespace

const ConfigReader* ConfigurationBeingApplied() { return tApplying; }

ApplyingConfigurationScope::ApplyingConfigurationScope(const ConfigReader& reader) : previous_(tApplying) {
  tApplying = &reader;
}

ApplyingConfigurationScope::~ApplyingConfigurationScope() { tApplying = previous_; }

NTSTATUS ConfigReader::ReadHeader(ConfigHeader* out) const {
  if (!Contains(blob_, kConfigMinimumLength)) return STATUS_UNSUCCESSFUL;
  out->magic = ReadField<std::uint32_t>(blob_, kHeaderMagic);
  out->formatVersion = ReadField<std::uint32_t>(blob_, kHeaderVersion);
  out->baseId = ReadField<std::uint32_t>(blob_, kHeaderBaseId);
  out->buildId = ReadField<std::uint32_t>(blob_, kHeaderBuildId);
  out->platformId = ReadField<std::uint32_t>(blob_, kHeaderPlatformId);
  out->size = ReadField<std::uint32_t>(blob_, kHeaderSize);
  out->configurationCount = ReadField<std::uint16_t>(blob_, kHeaderConfigurationCount);
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadRoot(RootRecord* out) const {
  *out = RootRecord{};
  if (!Contains(blob_, kConfigMinimumLength)) return STATUS_UNSUCCESSFUL;
  const std::uint8_t* r = nullptr;
  if (!Resolve(blob_ + kConfigRootLinkOffset, 1, kRootRecordSize, &r) || r == nullptr) return STATUS_UNSUCCESSFUL;
  RootRecord root;
  root.record = r;
  auto count = [r](std::uint32_t offset) { return ReadField<std::uint16_t>(r, offset); };
  root.totalClassCount = count(kRootTotalClassCount);
  root.moduleCount = count(kRootModuleCount);
  root.secondListCount = count(kRootSecondListCount);
  root.singletonCount = count(kRootSingletonCount);
  root.busServiceCount = count(kRootBusServiceCount);
  root.sourceCount = count(kRootSourceCount);
  root.receiverCount = count(kRootReceiverCount);
  root.filterCount = count(kRootFilterCount);
  root.slotCount = count(kRootSlotCount);
  root.programCount = count(kRootProgramCount);
  root.routedTypeCount = count(kRootRoutedTypeCount);
  root.fieldTableWords = count(kRootFieldTableWords);
  root.eventEntryCount = count(kRootEventEntryCount);
  const bool ok = Resolve(r + kRootModules, root.moduleCount, kModuleRecordSize, &root.modules) &&
                  Resolve(r + kRootSingletons, root.singletonCount, kConfigurableEntrySize, &root.singletons) &&
                  Resolve(r + kRootBusServices, root.busServiceCount, kBusServiceEntrySize, &root.busServices) &&
                  Resolve(r + kRootSources, root.sourceCount, kClassEntrySize, &root.sources) &&
                  Resolve(r + kRootReceivers, root.receiverCount, kConfigurableEntrySize, &root.receivers) &&
                  Resolve(r + kRootFilters, root.filterCount, kConfigurableEntrySize, &root.filters) &&
                  Resolve(r + kRootSlots, root.slotCount, kSlotEntrySize, &root.slots) &&
                  Resolve(r + kRootPrograms, root.programCount, kProgramEntrySize, &root.programs) &&
                  Resolve(r + kRootRoutedTypes, root.routedTypeCount, 4, &root.routedTypes) &&
                  Resolve(r + kRootRoutes, root.routedTypeCount, kRouteSize, &root.routes) &&
                  Resolve(r + kRootFieldTable, root.fieldTableWords, 2, &root.fieldTable) &&
                  Resolve(r + kRootEventEntries, root.eventEntryCount, kEventEntrySize, &root.eventEntries);
  if (!ok) return STATUS_UNSUCCESSFUL;
  *out = root;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadModule(const RootRecord& root, std::uint32_t index, ModuleRecord* out) const {
  if (index >= root.moduleCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = root.modules + index * kModuleRecordSize;
  if (!Contains(at, kModuleRecordSize)) return STATUS_UNSUCCESSFUL;
  ModuleRecord m;
  if (!ReadNarrowText(at, &m.name) || !ReadNarrowText(at + 10, &m.version)) return STATUS_UNSUCCESSFUL;
  m.kind = ReadField<std::uint16_t>(at, 20);
  m.classCount = ReadField<std::uint16_t>(at, 22);
  if (!Resolve(at + 24, m.classCount, 4, &m.classIds)) return STATUS_UNSUCCESSFUL;
  *out = m;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadClassEntry(const std::uint8_t* at, ClassEntry* out) const {
  if (!Contains(at, kClassEntrySize)) return STATUS_UNSUCCESSFUL;
  ClassEntry e;
  e.classId = ReadField<std::uint32_t>(at, 0);
  e.serviceReferenceCount = ReadField<std::uint16_t>(at, 4);
  e.serviceReferenceBytes = ReadField<std::uint16_t>(at, 6);
  if (!Resolve(at + 8, e.serviceReferenceCount, 2, &e.serviceReferences)) return STATUS_UNSUCCESSFUL;
  *out = e;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadConfigurable(const std::uint8_t* table, std::uint32_t count, std::uint32_t index,
                                        ConfigurableEntry* out) const {
  if (index >= count) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = table + index * kConfigurableEntrySize;
  if (!Contains(at, kConfigurableEntrySize)) return STATUS_UNSUCCESSFUL;
  ConfigurableEntry e;
  NTSTATUS status = ReadClassEntry(at, &e.entry);
  if (!NT_SUCCESS(status)) return status;
  e.recordSize = ReadField<std::uint16_t>(at, 16);
  if (e.recordSize == 0) {
    e.record = nullptr;
  } else if (!Resolve(at + 18, e.recordSize, 1, &e.record) || e.record == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  *out = e;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadSingleton(const RootRecord& root, std::uint32_t index, ConfigurableEntry* out) const {
  return ReadConfigurable(root.singletons, root.singletonCount, index, out);
}

NTSTATUS ConfigReader::ReadReceiver(const RootRecord& root, std::uint32_t index, ConfigurableEntry* out) const {
  return ReadConfigurable(root.receivers, root.receiverCount, index, out);
}

NTSTATUS ConfigReader::ReadFilter(const RootRecord& root, std::uint32_t index, ConfigurableEntry* out) const {
  return ReadConfigurable(root.filters, root.filterCount, index, out);
}

NTSTATUS ConfigReader::ReadBusService(const RootRecord& root, std::uint32_t index, BusServiceEntry* out) const {
  if (index >= root.busServiceCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = root.busServices + index * kBusServiceEntrySize;
  if (!Contains(at, kBusServiceEntrySize)) return STATUS_UNSUCCESSFUL;
  out->classId = ReadField<std::uint32_t>(at, 0);
  out->interfaceId = ReadField<std::uint32_t>(at, 4);
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadSource(const RootRecord& root, std::uint32_t index, ClassEntry* out) const {
  if (index >= root.sourceCount) return STATUS_INVALID_PARAMETER;
  return ReadClassEntry(root.sources + index * kClassEntrySize, out);
}

NTSTATUS ConfigReader::ReadSlot(const RootRecord& root, std::uint32_t index, ReceiverSlot* out) const {
  if (index >= root.slotCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = root.slots + index * kSlotEntrySize;
  if (!Contains(at, kSlotEntrySize)) return STATUS_UNSUCCESSFUL;
  // The link points at the u64 parameter; a null link is parameter 0.
  const std::uint8_t* parameter = nullptr;
  if (ReadField<std::uint64_t>(at, 2) != 0 && !Resolve(at + 2, 1, sizeof(std::uint64_t), &parameter)) {
    return STATUS_UNSUCCESSFUL;
  }
  out->receiverIndex = ReadField<std::uint16_t>(at, 0);
  out->parameter = parameter == nullptr ? 0 : ReadField<std::uint64_t>(parameter, 0);
  return STATUS_SUCCESS;
}

bool ConfigReader::ReadInstructionList(const std::uint8_t* at, InstructionList* out) const {
  out->count = ReadField<std::uint16_t>(at, 0);
  out->bytes = ReadField<std::uint16_t>(at, 2);
  return Resolve(at + 4, out->count, kInstructionSize, &out->instructions);
}

NTSTATUS ConfigReader::ReadProgram(const RootRecord& root, std::uint32_t index, DispatchProgram* out) const {
  if (index >= root.programCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = root.programs + index * kProgramEntrySize;
  if (!Contains(at, kProgramEntrySize)) return STATUS_UNSUCCESSFUL;
  DispatchProgram p;
  p.filterIndex = ReadField<std::uint16_t>(at, 0);
  if (!ReadInstructionList(at + 2, &p.whenTrue) || !ReadInstructionList(at + 14, &p.whenFalse)) {
    return STATUS_UNSUCCESSFUL;
  }
  *out = p;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadRoute(const RootRecord& root, std::uint32_t index, EventRoute* out) const {
  if (index >= root.routedTypeCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = root.routes + index * kRouteSize;
  if (!Contains(at, kRouteSize)) return STATUS_UNSUCCESSFUL;
  EventRoute r;
  r.hasPrograms = ReadField<std::uint16_t>(at, 0);
  r.programCount = ReadField<std::uint16_t>(at, 2);
  r.programBytes = ReadField<std::uint16_t>(at, 4);
  if (!Resolve(at + 6, r.programCount, 2, &r.programs)) return STATUS_UNSUCCESSFUL;
  *out = r;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadFieldTableEntry(const RootRecord& root, std::uint32_t fieldId, FieldTableEntry* out) const {
  // Id 0 is "no field"; ids at or beyond the last entry are unknown.
  if (fieldId == 0 || fieldId >= root.FieldCount()) return STATUS_NOT_FOUND;
  const std::uint8_t* at = root.fieldTable + fieldId * kFieldTableEntryWords * 2u;
  if (!Contains(at, kFieldTableEntryWords * 2u)) return STATUS_UNSUCCESSFUL;
  out->valueType = ReadField<std::uint16_t>(at, 0);
  out->word1 = ReadField<std::uint16_t>(at, 2);
  out->word2 = ReadField<std::uint16_t>(at, 4);
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadEventEntry(const RootRecord& root, std::uint32_t index, EventEntry* out) const {
  if (index >= root.eventEntryCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = root.eventEntries + index * kEventEntrySize;
  if (!Contains(at, kEventEntrySize)) return STATUS_UNSUCCESSFUL;
  EventEntry e;
  e.eventType = ReadField<std::uint32_t>(at, 0);
  e.firstTransmission = at[4];
  e.secondTransmission = at[5];
  e.fieldCount = ReadField<std::uint16_t>(at, 6);
  if (!Resolve(at + 8, e.fieldCount, kFieldListEntrySize, &e.fields)) return STATUS_UNSUCCESSFUL;
  *out = e;
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS BinarySearch(const std::uint8_t* table, std::uint32_t count, std::uint32_t stride, std::uint32_t key,
                      std::uint32_t* index) {
  std::uint32_t low = 0;
  std::uint32_t high = count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const std::uint32_t value = ReadField<std::uint32_t>(table, mid * stride);
    if (value == key) {
      *index = mid;
      return STATUS_SUCCESS;
    }
    if (value < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return STATUS_NOT_FOUND;
}

}  // namespace

NTSTATUS ConfigReader::FindRoute(const RootRecord& root, std::uint32_t eventType, std::uint32_t* index) const {
  if (root.routedTypeCount == 0 || !Contains(root.routedTypes, root.routedTypeCount * 4ull)) return STATUS_NOT_FOUND;
  return BinarySearch(root.routedTypes, root.routedTypeCount, 4, eventType, index);
}

NTSTATUS ConfigReader::FindEventEntry(const RootRecord& root, std::uint32_t eventType, std::uint32_t* index) const {
  if (root.eventEntryCount == 0 ||
      !Contains(root.eventEntries, root.eventEntryCount * std::uint64_t{kEventEntrySize})) {
    return STATUS_NOT_FOUND;
  }
  return BinarySearch(root.eventEntries, root.eventEntryCount, kEventEntrySize, eventType, index);
}

NTSTATUS ConfigReader::ReadCommunicationRecord(const ConfigurableEntry& singleton, CommunicationRecord* out) const {
  const std::uint8_t* at = singleton.record;
  if (singleton.recordSize < kCommunicationRecordSize || !Contains(at, kCommunicationRecordSize)) {
    return STATUS_UNSUCCESSFUL;
  }
  CommunicationRecord c;
  c.version = ReadField<std::uint32_t>(at, 0);
  c.flags = ReadField<std::uint32_t>(at, 4);
  c.logSize = ReadField<std::uint32_t>(at, 8);
  if (!ReadWideText(at + 12, &c.hostName)) return STATUS_UNSUCCESSFUL;
  c.port = ReadField<std::uint16_t>(at, 22);
  c.certificateCount = ReadField<std::uint16_t>(at, 24);
  c.dnsFallbackCount = ReadField<std::uint16_t>(at, 34);
  if (!Resolve(at + 26, c.certificateCount, kCertificateEntrySize, &c.certificates) ||
      !Resolve(at + 36, c.dnsFallbackCount, kDnsFallbackEntrySize, &c.dnsFallbacks)) {
    return STATUS_UNSUCCESSFUL;
  }
  *out = c;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadCertificatePin(const CommunicationRecord& record, std::uint32_t index,
                                          CertificatePin* out) const {
  if (index >= record.certificateCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = record.certificates + index * kCertificateEntrySize;
  if (!Contains(at, kCertificateEntrySize)) return STATUS_UNSUCCESSFUL;
  CertificatePin pin;
  pin.certificateLength = ReadField<std::uint16_t>(at, 0);
  pin.chainDepth = ReadField<std::uint16_t>(at, 2);
  pin.digestLength = ReadField<std::uint16_t>(at, 4);
  if (!Resolve(at + 6, pin.digestLength, 1, &pin.digest)) return STATUS_UNSUCCESSFUL;
  *out = pin;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadDnsFallback(const CommunicationRecord& record, std::uint32_t index, DnsFallback* out) const {
  if (index >= record.dnsFallbackCount) return STATUS_INVALID_PARAMETER;
  const std::uint8_t* at = record.dnsFallbacks + index * kDnsFallbackEntrySize;
  if (!Contains(at, kDnsFallbackEntrySize)) return STATUS_UNSUCCESSFUL;
  DnsFallback f;
  if (!ReadWideText(at, &f.hostName)) return STATUS_UNSUCCESSFUL;
  f.addressCount = ReadField<std::uint16_t>(at, 10);
  if (!Resolve(at + 12, f.addressCount, kCountedTextSize, &f.addresses)) return STATUS_UNSUCCESSFUL;
  *out = f;
  return STATUS_SUCCESS;
}

NTSTATUS ConfigReader::ReadDnsAddress(const DnsFallback& fallback, std::uint32_t index, CountedText* out) const {
  if (index >= fallback.addressCount) return STATUS_INVALID_PARAMETER;
  return ReadWideText(fallback.addresses + index * kCountedTextSize, out) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace ConfigurationManager
