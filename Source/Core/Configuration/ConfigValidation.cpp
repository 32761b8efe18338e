// Validation and relocation of configuration blobs.

#include <algorithm>
#include <new>
#include <vector>

#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/RelocationChain.h"

namespace ConfigurationManager {

namespace {

constexpr std::uint8_t kUnvisited = 0;
constexpr std::uint8_t kVisiting = 0xFF;

// Nesting depth of every program (1 + the deepest program it runs); refuses cycles and nesting deeper
// than kMaxProgramNesting. `depths` holds one entry per program.
class ProgramDepths {
 public:
  ProgramDepths(const ConfigReader& reader, const RootRecord& root, std::vector<std::uint8_t>& depths)
      : reader_(reader), root_(root), depths_(depths) {}

  bool Of(std::uint32_t program, std::uint32_t level, std::uint32_t* depth) {
    if (program >= root_.programCount || level > kMaxProgramNesting) return false;
    if (depths_[program] == kVisiting) return false;  // a cycle
    if (depths_[program] != kUnvisited) {
      *depth = depths_[program];
      return true;
    }
    DispatchProgram p;
    if (!NT_SUCCESS(reader_.ReadProgram(root_, program, &p))) return false;
    depths_[program] = kVisiting;
    std::uint32_t deepest = 1;
    for (const InstructionList* list : {&p.whenTrue, &p.whenFalse}) {
      for (std::uint32_t i = 0; i < list->count; ++i) {
        const std::uint32_t instruction = list->At(i);
        if (InstructionOperation(instruction) != kDispatchRunProgram) continue;
        std::uint32_t nested = 0;
        if (!Of(InstructionOperand(instruction), level + 1, &nested)) return false;
        deepest = std::max(deepest, nested + 1);
      }
    }
    if (deepest > kMaxProgramNesting) return false;
    depths_[program] = static_cast<std::uint8_t>(deepest);
    *depth = deepest;
    return true;
  }

 private:
  const ConfigReader& reader_;
  const RootRecord& root_;
  std::vector<std::uint8_t>& depths_;
};

class Validator {
 public:
  Validator(const std::uint8_t* blob, std::uint64_t size, const std::vector<std::uint32_t>& links)
      : blob_(blob), reader_(blob, size), links_(links) {}

  bool Run() {
    if (!NT_SUCCESS(reader_.ReadRoot(&root_))) return false;
    for (std::uint32_t field :
         {kRootModules, kRootSecondList, kRootSingletons, kRootBusServices, kRootSources, kRootReceivers, kRootFilters,
          kRootSlots, kRootPrograms, kRootRoutedTypes, kRootRoutes, kRootFieldTable, kRootEventEntries}) {
      if (!Link(root_.record + field)) return false;
    }
    if (root_.secondListCount != 0 && ReadField<std::uint64_t>(root_.record, kRootSecondList) == 0) return false;
    return Modules() && Singletons() && Sources() && Receivers() && Filters() && Slots() && Programs() && Routes() &&
           Manifest();
  }

 private:
  // A link field that a record uses must be part of the chain (so it holds a relocated address), or
  // be all zeros (null).
  bool Link(const std::uint8_t* field) const {
    const auto offset = static_cast<std::uint32_t>(field - blob_);
    if (std::binary_search(links_.begin(), links_.end(), offset)) return true;
    return ReadField<std::uint64_t>(field, 0) == 0;
  }

  bool Modules() {
    if (root_.moduleCount == 0) return false;
    std::uint32_t classes = 0;
    for (std::uint32_t i = 0; i < root_.moduleCount; ++i) {
      ModuleRecord m;
      if (!NT_SUCCESS(reader_.ReadModule(root_, i, &m))) return false;
      const std::uint8_t* at = root_.modules + i * kModuleRecordSize;
      if (!Link(at + 2) || !Link(at + 12) || !Link(at + 24)) return false;
      if (m.name.text == nullptr || m.name.length < 2) return false;  // a name and its terminator
      classes += m.classCount;
    }
    return classes == root_.totalClassCount;
  }

  bool ClassPart(const std::uint8_t* at, const ClassEntry& e) const {
    if (!Link(at + 8)) return false;
    if (e.serviceReferenceBytes != e.serviceReferenceCount * 2u) return false;
    for (std::uint32_t r = 0; r < e.serviceReferenceCount; ++r) {
      if (e.ServiceReference(r) >= root_.busServiceCount) return false;
    }
    return true;
  }

  bool Configurable(const std::uint8_t* table, const ConfigurableEntry& e, std::uint32_t index) const {
    const std::uint8_t* at = table + index * kConfigurableEntrySize;
    return ClassPart(at, e.entry) && Link(at + 18);
  }

  bool Singletons() {
    for (std::uint32_t i = 0; i < root_.singletonCount; ++i) {
      ConfigurableEntry e;
      if (!NT_SUCCESS(reader_.ReadSingleton(root_, i, &e)) || !Configurable(root_.singletons, e, i)) return false;
      if (e.entry.classId == ClassIds::kCloudCommunication && !CommunicationRecordOk(e)) return false;
    }
    return true;
  }

  bool CommunicationRecordOk(const ConfigurableEntry& e) const {
    CommunicationRecord c;
    if (!NT_SUCCESS(reader_.ReadCommunicationRecord(e, &c))) return false;
    if (!Link(e.record + 14) || !Link(e.record + 26) || !Link(e.record + 36)) return false;
    for (std::uint32_t i = 0; i < c.certificateCount; ++i) {
      CertificatePin pin;
      if (!NT_SUCCESS(reader_.ReadCertificatePin(c, i, &pin))) return false;
      if (!Link(c.certificates + i * kCertificateEntrySize + 6)) return false;
    }
    for (std::uint32_t i = 0; i < c.dnsFallbackCount; ++i) {
      DnsFallback f;
      if (!NT_SUCCESS(reader_.ReadDnsFallback(c, i, &f))) return false;
      const std::uint8_t* at = c.dnsFallbacks + i * kDnsFallbackEntrySize;
      if (!Link(at + 2) || !Link(at + 12)) return false;
      for (std::uint32_t a = 0; a < f.addressCount; ++a) {
        CountedText text;
        if (!NT_SUCCESS(reader_.ReadDnsAddress(f, a, &text))) return false;
        if (!Link(f.addresses + a * kCountedTextSize + 2)) return false;
      }
    }
    return true;
  }

  bool Sources() {
    for (std::uint32_t i = 0; i < root_.sourceCount; ++i) {
      ClassEntry e;
      if (!NT_SUCCESS(reader_.ReadSource(root_, i, &e)) || !ClassPart(root_.sources + i * kClassEntrySize, e)) {
        return false;
      }
    }
    return true;
  }

  bool Receivers() {
    for (std::uint32_t i = 0; i < root_.receiverCount; ++i) {
      ConfigurableEntry e;
      if (!NT_SUCCESS(reader_.ReadReceiver(root_, i, &e)) || !Configurable(root_.receivers, e, i)) return false;
    }
    return true;
  }

  bool Filters() {
    for (std::uint32_t i = 0; i < root_.filterCount; ++i) {
      ConfigurableEntry e;
      if (!NT_SUCCESS(reader_.ReadFilter(root_, i, &e)) || !Configurable(root_.filters, e, i)) return false;
    }
    return true;
  }

  bool Slots() {
    if (root_.slotCount == 0) return false;
    for (std::uint32_t i = 0; i < root_.slotCount; ++i) {
      ReceiverSlot s;
      if (!NT_SUCCESS(reader_.ReadSlot(root_, i, &s)) || !Link(root_.slots + i * kSlotEntrySize + 2)) return false;
      if (s.receiverIndex >= root_.receiverCount) return false;
    }
    return true;
  }

  bool Instructions(const InstructionList& list) const {
    if (list.bytes != list.count * kInstructionSize) return false;
    for (std::uint32_t i = 0; i < list.count; ++i) {
      const std::uint32_t instruction = list.At(i);
      const std::uint16_t operand = InstructionOperand(instruction);
      switch (InstructionOperation(instruction)) {
        case kDispatchEnd:
          break;
        case kDispatchNow:
        case kDispatchQueued:
          if (operand >= root_.slotCount) return false;
          break;
        case kDispatchRunProgram:
          if (operand >= root_.programCount) return false;
          break;
        default:
          return false;
      }
    }
    return true;
  }

  bool Programs() {
    for (std::uint32_t i = 0; i < root_.programCount; ++i) {
      DispatchProgram p;
      if (!NT_SUCCESS(reader_.ReadProgram(root_, i, &p))) return false;
      const std::uint8_t* at = root_.programs + i * kProgramEntrySize;
      if (!Link(at + 6) || !Link(at + 18)) return false;
      if (!Instructions(p.whenTrue) || !Instructions(p.whenFalse)) return false;
    }
    std::vector<std::uint8_t> depths;
    try {
      depths.assign(root_.programCount, kUnvisited);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ProgramDepths walk(reader_, root_, depths);
    for (std::uint32_t i = 0; i < root_.programCount; ++i) {
      std::uint32_t depth = 0;
      if (!walk.Of(i, 1, &depth)) return false;
    }
    return true;
  }

  bool Routes() {
    for (std::uint32_t i = 0; i < root_.routedTypeCount; ++i) {
      if (i > 0 && root_.RoutedType(i) <= root_.RoutedType(i - 1)) return false;
      EventRoute r;
      if (!NT_SUCCESS(reader_.ReadRoute(root_, i, &r)) || !Link(root_.routes + i * kRouteSize + 6)) return false;
      if (r.programBytes != r.programCount * 2u) return false;
      if ((r.programCount == 0) != (r.hasPrograms == 0)) return false;
      for (std::uint32_t p = 0; p < r.programCount; ++p) {
        if (r.Program(p) >= root_.programCount) return false;
      }
    }
    return true;
  }

  bool Manifest() {
    if (root_.fieldTableWords % kFieldTableEntryWords != 0) return false;
    EventEntry previous;
    for (std::uint32_t i = 0; i < root_.eventEntryCount; ++i) {
      EventEntry e;
      if (!NT_SUCCESS(reader_.ReadEventEntry(root_, i, &e))) return false;
      if (!Link(root_.eventEntries + i * kEventEntrySize + 8)) return false;
      if (i > 0 && e.eventType <= previous.eventType) return false;
      previous = e;
    }
    return true;
  }

  const std::uint8_t* blob_;
  ConfigReader reader_;
  const std::vector<std::uint32_t>& links_;
  RootRecord root_;
};

}  // namespace

NTSTATUS ValidateAndFixUpConfig(void* blob, std::uint64_t length) {
  auto* bytes = static_cast<std::uint8_t*>(blob);
  if (bytes == nullptr || length < kConfigMinimumLength) return STATUS_UNSUCCESSFUL;
  if (ReadField<std::uint32_t>(bytes, kHeaderMagic) != kConfigMagic ||
      ReadField<std::uint32_t>(bytes, kHeaderVersion) != kConfigFormatVersion) {
    return STATUS_UNSUCCESSFUL;
  }
  const std::uint32_t size = ReadField<std::uint32_t>(bytes, kHeaderSize);
  // A size below the header would put the header's own link outside the blob it describes.
  if (size > length || size < kConfigMinimumLength) return STATUS_UNSUCCESSFUL;
  if (ReadField<std::uint16_t>(bytes, kHeaderConfigurationCount) != 1) return STATUS_UNSUCCESSFUL;

  std::vector<std::uint32_t> links;
  const NTSTATUS status = Relocation::RelocateChain(bytes, size, kConfigRootLinkOffset, &links);
  if (!NT_SUCCESS(status)) return status;
  Validator validator(bytes, size, links);
  return validator.Run() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

std::uint32_t RouteNestingDepth(const ConfigReader& reader, const RootRecord& root, std::uint32_t routeIndex) {
  EventRoute route;
  if (!NT_SUCCESS(reader.ReadRoute(root, routeIndex, &route))) return 0;
  std::vector<std::uint8_t> depths(root.programCount, kUnvisited);
  ProgramDepths walk(reader, root, depths);
  std::uint32_t deepest = 0;
  for (std::uint32_t i = 0; i < route.programCount; ++i) {
    std::uint32_t depth = 0;
    if (walk.Of(route.Program(i), 1, &depth)) deepest = std::max(deepest, depth);
  }
  return deepest;
}

}  // namespace ConfigurationManager
