// The typed layer on its largest class, against its baseline in the same run:
// - build a QVEventAgentOnlineMacV13 with all 46 fields through its designated initializer, wrap its
//   core event with the factory and read every getter;
// - baseline: the same 46 values, already in their core form, set on an event builder directly and
//   read back as field pointers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Events/Typed/EventClasses.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Events/Schema/EventSchemaTables.h"
#include "Source/Events/Typed/QVEventFactory.h"
#include "Tests/Source/Core/Events/ManifestBus.h"
#include "Tests/Source/Events/Typed/TestBuilder.h"

namespace {

EventsTest::ManifestBus& Bus() {
  static EventsTest::ManifestBus bus;
  return bus;
}

NTSTATUS BusLookup(void*, std::uint32_t iid, void** out) { return Bus().QueryInterface(iid, out); }

std::optional<std::string> Text(const char* s) { return std::string(s); }
std::shared_ptr<QVUInt8Number> U8(std::uint8_t v) { return QVUInt8Number::numberWithValue(v); }
std::shared_ptr<QVUInt16Number> U16(std::uint16_t v) { return QVUInt16Number::numberWithValue(v); }
std::shared_ptr<QVUInt32Number> U32(std::uint32_t v) { return QVUInt32Number::numberWithValue(v); }
std::shared_ptr<QVUInt64Number> U64(std::uint64_t v) { return QVUInt64Number::numberWithValue(v); }

QVEventAgentOnlineMacV13::Arguments AllArguments() {
  return {
      .contextTimeStamp = QVInt64Number::numberWithValue(133497600000000000),
      .configurationVersion = U32(12),
      .targetFileName = Text("/Library/QV/Config/zero.cfg"),
      .configIDBase = U32(1),
      .configIDBuild = U32(2),
      .configIDPlatform = U32(3),
      .agentVersion = Text("7.14.18201.0"),
      .computerName = Text("build-host-17"),
      .agentLoadFlags = U32(0x11),
      .agentLocalTime = QVInt64Number::numberWithValue(133497600000000123),
      .cpuFeaturesMask = U64(0xBFEBFBFF000906EAull),
      .biosManufacturer = Text("Firmware Works"),
      .biosVersion = Text("2022.141.1.0"),
      .biosReleaseDate = Text("2024-05-17"),
      .systemManufacturer = Text("Example Systems"),
      .systemProductName = Text("Workstation 14,2"),
      .moboManufacturer = Text("Example Boards"),
      .moboProductName = Text("J316sAP"),
      .chasisManufacturer = Text("Example Chassis"),
      .bootId = U32(77),
      .baseTime = U32(1715900000),
      .bootStatusDataBootGood = U8(1),
      .bootStatusDataBootAttemptCount = U8(0),
      .bootStatusDataBootShutdown = U8(1),
      .bootStatusDataAabEnabled = U8(0),
      .chassisType = U8(10),
      .provisionState = U8(2),
      .sideChannelMitigationFlags = U16(0x3F),
      .cpuVendor = U8(1),
      .cpuSignature = U32(0x000906EA),
      .systemSerialNumber = Text("C02XK0AAJGH5"),
      .systemSku = Text("Z14V0008D"),
      .microcodeSignature = U64(0xF4),
      .northBridgeVendorId = U16(0x8086),
      .northBridgeDeviceId = U16(0x3E30),
      .southBridgeVendorId = U16(0x8086),
      .southBridgeDeviceId = U16(0xA306),
      .sensorGroupingTags = Text("lab,build"),
      .platformSecurityStatus = U64(5),
      .platformSecuritySettings = U64(6),
      .mdmDeviceId = Text("6B29FC40-CA47-1067-B31D-00DD010662DA"),
      .tpmType = U32(2),
      .tpmSpecification = Text("2.0"),
      .tpmFirmwareVersion = Text("7.2.3.1"),
      .tpmManufacturer = Text("Example TPM"),
      .tpmProductName = Text("ETPM 2"),
      .universalFields = nullptr,
  };
}

template <class T>
void Use(const T& value) {
  benchmark::DoNotOptimize(value);
}

void ReadAll(const QVEventAgentOnlineMacV13& e) {
  Use(e.contextTimeStamp()), Use(e.configurationVersion()), Use(e.targetFileName()), Use(e.configIDBase());
  Use(e.configIDBuild()), Use(e.configIDPlatform()), Use(e.agentVersion()), Use(e.computerName());
  Use(e.agentLoadFlags()), Use(e.agentLocalTime()), Use(e.cpuFeaturesMask()), Use(e.biosManufacturer());
  Use(e.biosVersion()), Use(e.biosReleaseDate()), Use(e.systemManufacturer()), Use(e.systemProductName());
  Use(e.moboManufacturer()), Use(e.moboProductName()), Use(e.chasisManufacturer()), Use(e.bootId());
  Use(e.baseTime()), Use(e.bootStatusDataBootGood()), Use(e.bootStatusDataBootAttemptCount());
  Use(e.bootStatusDataBootShutdown()), Use(e.bootStatusDataAabEnabled()), Use(e.chassisType());
  Use(e.provisionState()), Use(e.sideChannelMitigationFlags()), Use(e.cpuVendor()), Use(e.cpuSignature());
  Use(e.systemSerialNumber()), Use(e.systemSku()), Use(e.microcodeSignature()), Use(e.northBridgeVendorId());
  Use(e.northBridgeDeviceId()), Use(e.southBridgeVendorId()), Use(e.southBridgeDeviceId());
  Use(e.sensorGroupingTags()), Use(e.platformSecurityStatus()), Use(e.platformSecuritySettings());
  Use(e.mdmDeviceId()), Use(e.tpmType()), Use(e.tpmSpecification()), Use(e.tpmFirmwareVersion());
  Use(e.tpmManufacturer()), Use(e.tpmProductName());
}

void BM_TypedBuildWrapRead(benchmark::State& state) {
  TypedEvents::SetCoreLookups({&BusLookup, &TypedTest::CreateBuilder});
  const auto arguments = AllArguments();
  for (auto _ : state) {
    const auto built = QVEventAgentOnlineMacV13::initWithContextTimeStamp(arguments);
    if (built == nullptr) {
      state.SkipWithError("initializer failed");
      break;
    }
    const auto wrapped = QVEventFactory::wrapEvent(built->event());
    ReadAll(static_cast<const QVEventAgentOnlineMacV13&>(*wrapped));
  }
  state.SetLabel("46 fields");
}
BENCHMARK(BM_TypedBuildWrapRead);

// The core form of the same values: UTF-16 strings and scalars prepared once.
struct CoreValue {
  std::uint16_t id;
  std::u16string text;
  UNICODE_STRING string;
  std::uint64_t scalar;
  bool isString;
};

void BM_BaselineCoreBuildRead(benchmark::State& state) {
  const auto* info = Events::Schema::FindEventClass(QVEventAgentOnlineMacV13::kEventId);
  std::vector<CoreValue> values;
  values.reserve(info->fields.size());
  for (const auto& field : info->fields) {
    const auto* dictionary = Events::Schema::FindField(field.fieldId);
    const bool isString = dictionary->valueClass == Events::Schema::ValueClass::String;
    values.push_back(CoreValue{field.fieldId, isString ? u"value of a string field" : u"", {}, 0x42, isString});
  }
  for (auto& v : values) {
    v.string = UNICODE_STRING{static_cast<std::uint16_t>(v.text.size() * 2),
                              static_cast<std::uint16_t>(v.text.size() * 2), v.text.data()};
  }
  for (auto _ : state) {
    IPopulateEvent* builder = nullptr;
    Events::PopulateEvent::CreatePopulator(nullptr, &builder);
    builder->SetEventType(QVEventAgentOnlineMacV13::kEventId, &Bus());
    for (const auto& v : values) {
      builder->SetFieldData(v.id, v.isString ? static_cast<const void*>(&v.string) : &v.scalar);
    }
    IEvent* event = nullptr;
    if (!NT_SUCCESS(builder->EventCompleted(&event))) {
      state.SkipWithError("completion failed");
      builder->Release();
      break;
    }
    builder->Release();
    for (const auto& v : values) benchmark::DoNotOptimize(event->GetFieldPointer(v.id));
    event->Release();
  }
  state.SetLabel("46 fields");
}
BENCHMARK(BM_BaselineCoreBuildRead);

}  // namespace
