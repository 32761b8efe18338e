#pragma once
// Reads every record of a configuration blob through the readers, and the communication settings built
// from each configurable record; on a blob that did not validate, whatever can be read. Nothing is
// checked here: the point is that no read leaves the blob, which AddressSanitizer sees. Shared by the
// validation tests and the configuration blob fuzz target (no test framework here).

#include <cstdint>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

namespace ZeroSupport {

inline void ReadConfigurables(
    const ConfigurationManager::ConfigReader& reader, const ConfigurationManager::RootRecord& root,
    NTSTATUS (ConfigurationManager::ConfigReader::*read)(const ConfigurationManager::RootRecord&, std::uint32_t,
                                                         ConfigurationManager::ConfigurableEntry*) const,
    std::uint32_t count) {
  using namespace ConfigurationManager;
  for (std::uint32_t i = 0; i < count; ++i) {
    ConfigurableEntry e;
    if (!NT_SUCCESS((reader.*read)(root, i, &e))) continue;
    for (std::uint32_t s = 0; s < e.entry.serviceReferenceCount; ++s) (void)e.entry.ServiceReference(s);
    CommunicationRecord c;
    if (!NT_SUCCESS(reader.ReadCommunicationRecord(e, &c))) continue;
    // The object layer's view of the same record, texts decoded.
    (void)QVCommsConfiguration::initWithConfiguration(reader, e);
    for (std::uint32_t p = 0; p < c.certificateCount; ++p) {
      CertificatePin pin;
      if (NT_SUCCESS(reader.ReadCertificatePin(c, p, &pin)) && pin.digest != nullptr && pin.digestLength != 0) {
        (void)pin.digest[pin.digestLength - 1u];
      }
    }
    for (std::uint32_t d = 0; d < c.dnsFallbackCount; ++d) {
      DnsFallback f;
      if (!NT_SUCCESS(reader.ReadDnsFallback(c, d, &f))) continue;
      for (std::uint32_t a = 0; a < f.addressCount; ++a) {
        CountedText t;
        if (NT_SUCCESS(reader.ReadDnsAddress(f, a, &t))) {
          for (std::uint32_t u = 0; u < t.WideUnits(); ++u) (void)t.WideAt(u);
        }
      }
    }
  }
}

inline void ReadEveryRecord(const ConfigurationManager::ConfigReader& reader) {
  using namespace ConfigurationManager;
  ConfigHeader header;
  (void)reader.ReadHeader(&header);
  RootRecord root;
  if (!NT_SUCCESS(reader.ReadRoot(&root))) return;
  for (std::uint32_t i = 0; i < root.moduleCount; ++i) {
    ModuleRecord m;
    if (!NT_SUCCESS(reader.ReadModule(root, i, &m))) continue;
    for (std::uint32_t c = 0; c < m.classCount; ++c) (void)m.ClassId(c);
    const auto name = m.name.Narrow();
    if (!name.empty()) (void)name.back();
  }
  ReadConfigurables(reader, root, &ConfigReader::ReadSingleton, root.singletonCount);
  ReadConfigurables(reader, root, &ConfigReader::ReadReceiver, root.receiverCount);
  ReadConfigurables(reader, root, &ConfigReader::ReadFilter, root.filterCount);
  for (std::uint32_t i = 0; i < root.busServiceCount; ++i) {
    BusServiceEntry s;
    (void)reader.ReadBusService(root, i, &s);
  }
  for (std::uint32_t i = 0; i < root.sourceCount; ++i) {
    ClassEntry e;
    if (!NT_SUCCESS(reader.ReadSource(root, i, &e))) continue;
    for (std::uint32_t s = 0; s < e.serviceReferenceCount; ++s) (void)e.ServiceReference(s);
  }
  for (std::uint32_t i = 0; i < root.slotCount; ++i) {
    ReceiverSlot s;
    (void)reader.ReadSlot(root, i, &s);
  }
  for (std::uint32_t i = 0; i < root.programCount; ++i) {
    DispatchProgram p;
    if (!NT_SUCCESS(reader.ReadProgram(root, i, &p))) continue;
    for (std::uint32_t k = 0; k < p.whenTrue.count; ++k) (void)p.whenTrue.At(k);
    for (std::uint32_t k = 0; k < p.whenFalse.count; ++k) (void)p.whenFalse.At(k);
  }
  for (std::uint32_t i = 0; i < root.routedTypeCount; ++i) {
    EventRoute r;
    if (NT_SUCCESS(reader.ReadRoute(root, i, &r))) {
      for (std::uint32_t k = 0; k < r.programCount; ++k) (void)r.Program(k);
    }
    std::uint32_t index = 0;
    (void)reader.FindRoute(root, root.RoutedType(i), &index);
  }
  for (std::uint32_t i = 0; i < root.FieldCount(); ++i) {
    FieldTableEntry f;
    (void)reader.ReadFieldTableEntry(root, i, &f);
  }
  for (std::uint32_t i = 0; i < root.eventEntryCount; ++i) {
    EventEntry e;
    if (!NT_SUCCESS(reader.ReadEventEntry(root, i, &e))) continue;
    for (std::uint32_t k = 0; k < e.fieldCount; ++k) (void)e.Field(k);
    std::uint32_t index = 0;
    (void)reader.FindEventEntry(root, e.eventType, &index);
  }
}

}  // namespace ZeroSupport
