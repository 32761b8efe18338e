// Building core events and packaging them, each against its baseline in the same run:
// - populate-and-complete of a 20-field event against building a std::vector of the same values;
// - PackageEvent + UnpackageEvent of a 40-field event and of a near-64 KiB event against memcpy of the
//   package's bytes, and the 40-field one against protobuf serialize + parse of the same 40 values, also
//   in alternating slices of one run (the ratio a noisy host disturbs least).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "Bench/SlicedRatio.h"
#include "Source/Core/Events/PopulateEvent.h"
#include "Source/Core/PackagedEvent/PackagedEvent.h"
#include "Tests/Source/Core/Events/ManifestBus.h"

#if QV_BENCH_PROTOBUF
#include "FortyFields.pb.h"
#endif

namespace {

constexpr _QV_EVENT_TYPE kTwentyType = 0x1FFE0001;
constexpr _QV_EVENT_TYPE kFortyType = 0x1FFE0002;
constexpr _QV_EVENT_TYPE kLargeType = 0x1FFE0003;
constexpr std::uint16_t kFirstField = 3500;

// One field's value in its in-memory form, and what the baseline stores for it.
struct FieldValue {
  std::uint16_t id;
  std::uint16_t type;
  std::u16string text;
  std::vector<std::uint8_t> bytes;
  std::uint64_t scalar;
  UNICODE_STRING string;
  _SIZED_BUFFER buffer;

  const void* Pointer() const {
    if (type == 0xA006) return &string;
    if (type == 0xC02A) return &buffer;
    return &scalar;
  }
};

struct Shape {
  int strings;
  std::size_t textUnits;
  int buffers;
  std::size_t bufferBytes;
  int scalars;
};

// Registers a type of the given shape with fresh field ids and returns its values.
std::vector<FieldValue> DefineType(EventsTest::ManifestBus& bus, _QV_EVENT_TYPE type, std::uint16_t firstField,
                                   Shape shape) {
  std::vector<FieldValue> values;
  std::vector<_EVENT_FIELD_DATA> list;
  auto add = [&](std::uint16_t fieldType) {
    const auto id = static_cast<std::uint16_t>(firstField + values.size());
    bus.AddField(id, fieldType);
    list.push_back({id, static_cast<std::uint16_t>(values.size() + 1), kEventFieldOptional});
    values.push_back(FieldValue{id, fieldType, {}, {}, 0, {}, {}});
  };
  for (int i = 0; i < shape.strings; ++i) add(0xA006);
  for (int i = 0; i < shape.buffers; ++i) add(0xC02A);
  for (int i = 0; i < shape.scalars; ++i) add(i % 2 == 0 ? 2 : 4);
  bus.AddEventType(type, list);
  for (FieldValue& value : values) {
    value.text.assign(shape.textUnits, static_cast<char16_t>(u'a' + value.id % 26));
    value.bytes.assign(shape.bufferBytes, static_cast<std::uint8_t>(value.id));
    value.scalar = 0x0102030405060708ull * value.id;
    value.string = UNICODE_STRING{static_cast<std::uint16_t>(value.text.size() * 2),
                                  static_cast<std::uint16_t>(value.text.size() * 2), value.text.data()};
    value.buffer = _SIZED_BUFFER{static_cast<std::uint32_t>(value.bytes.size()), value.bytes.data()};
  }
  return values;
}

struct Fixture {
  Fixture() {
    twenty = DefineType(bus, kTwentyType, kFirstField, {4, 16, 2, 32, 14});
    forty = DefineType(bus, kFortyType, kFirstField + 100, {10, 24, 5, 64, 25});
    // 4 buffers of 16,200 bytes and a few small fields: 65,140 bytes packaged.
    large = DefineType(bus, kLargeType, kFirstField + 200, {2, 32, 4, 16200, 4});
  }
  EventsTest::ManifestBus bus;
  std::vector<FieldValue> twenty;
  std::vector<FieldValue> forty;
  std::vector<FieldValue> large;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

IEvent* Populate(EventsTest::ManifestBus& bus, _QV_EVENT_TYPE type, const std::vector<FieldValue>& values) {
  IPopulateEvent* populator = nullptr;
  Events::PopulateEvent::CreatePopulator(bus.GetConfigurationContext(), &populator);
  populator->SetEventType(type, &bus);
  for (const FieldValue& value : values) populator->SetFieldData(value.id, value.Pointer());
  IEvent* event = nullptr;
  if (populator->EventCompleted(&event) != STATUS_SUCCESS) std::abort();
  populator->Release();
  return event;
}

void BM_PopulateAndComplete20Fields(benchmark::State& state) {
  Fixture& fixture = Shared();
  for (auto _ : state) {
    IEvent* event = Populate(fixture.bus, kTwentyType, fixture.twenty);
    benchmark::DoNotOptimize(event);
    event->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PopulateAndComplete20Fields);

// Baseline: the same 20 values deep-copied into a vector of tagged values.
void BM_Baseline_Vector20Values(benchmark::State& state) {
  Fixture& fixture = Shared();
  using Stored = std::variant<std::u16string, std::vector<std::uint8_t>, std::uint64_t>;
  struct Entry {
    std::uint16_t id;
    std::uint16_t type;
    Stored value;
  };
  for (auto _ : state) {
    std::vector<Entry> entries;
    entries.reserve(fixture.twenty.size());
    for (const FieldValue& value : fixture.twenty) {
      if (value.type == 0xA006) {
        entries.push_back({value.id, value.type, std::u16string(value.string.Buffer, value.string.Length / 2)});
      } else if (value.type == 0xC02A) {
        entries.push_back({value.id, value.type,
                           std::vector<std::uint8_t>(value.buffer.Buffer, value.buffer.Buffer + value.buffer.Length)});
      } else {
        entries.push_back({value.id, value.type, value.scalar});
      }
    }
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_Vector20Values);

// Packages the event and unpackages the package into a new event, then frees both; answers the size.
std::uint32_t PackageAndUnpackage(EventsTest::ManifestBus& bus, IEvent* event) {
  _PACKAGED_EVENT* package = nullptr;
  std::uint32_t size = 0;
  if (PackageEvent(&bus, event, &package, &size) != STATUS_SUCCESS) std::abort();
  IEvent* copy = nullptr;
  if (UnpackageEvent(&bus, package, size, &copy) != STATUS_SUCCESS) std::abort();
  benchmark::DoNotOptimize(copy);
  copy->Release();
  PackageEventFree(package);
  return size;
}

void PackageRoundTrip(benchmark::State& state, _QV_EVENT_TYPE type, const std::vector<FieldValue>& values) {
  Fixture& fixture = Shared();
  IEvent* event = Populate(fixture.bus, type, values);
  std::uint32_t size = 0;
  for (auto _ : state) size = PackageAndUnpackage(fixture.bus, event);
  event->Release();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.counters["package_bytes"] = size;
}

void MemcpyOfPackage(benchmark::State& state, _QV_EVENT_TYPE type, const std::vector<FieldValue>& values) {
  Fixture& fixture = Shared();
  IEvent* event = Populate(fixture.bus, type, values);
  _PACKAGED_EVENT* package = nullptr;
  std::uint32_t size = 0;
  if (PackageEvent(&fixture.bus, event, &package, &size) != STATUS_SUCCESS) std::abort();
  std::vector<std::uint8_t> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), package, size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  PackageEventFree(package);
  event->Release();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.counters["package_bytes"] = size;
}

void BM_PackageUnpackage40Fields(benchmark::State& state) { PackageRoundTrip(state, kFortyType, Shared().forty); }
void BM_Baseline_Memcpy40Fields(benchmark::State& state) { MemcpyOfPackage(state, kFortyType, Shared().forty); }
void BM_PackageUnpackageNear64KiB(benchmark::State& state) { PackageRoundTrip(state, kLargeType, Shared().large); }
void BM_Baseline_MemcpyNear64KiB(benchmark::State& state) { MemcpyOfPackage(state, kLargeType, Shared().large); }
BENCHMARK(BM_PackageUnpackage40Fields);

#if QV_BENCH_PROTOBUF
// The 40 values in a protobuf message, fields in the event's order.
void FillFortyFields(bench::FortyFields& message, const std::vector<FieldValue>& values) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const FieldValue& value = values[i];
    const google::protobuf::FieldDescriptor* field = descriptor->field(static_cast<int>(i));
    if (value.type == 0xA006) {
      reflection->SetString(&message, field,
                            std::string(reinterpret_cast<const char*>(value.text.data()), value.text.size() * 2));
    } else if (value.type == 0xC02A) {
      reflection->SetString(&message, field, std::string(value.bytes.begin(), value.bytes.end()));
    } else if (field->type() == google::protobuf::FieldDescriptor::TYPE_FIXED64) {
      reflection->SetUInt64(&message, field, value.scalar);
    } else {
      reflection->SetUInt32(&message, field, static_cast<std::uint32_t>(value.scalar));
    }
  }
}

// Serializes to a string and parses into a fresh message, as packaging makes a package and unpackaging a
// fresh event; answers the wire size.
std::size_t ProtobufRoundTrip(const bench::FortyFields& message) {
  std::string wire;
  if (!message.SerializeToString(&wire)) std::abort();
  bench::FortyFields copy;
  if (!copy.ParseFromString(wire)) std::abort();
  benchmark::DoNotOptimize(copy);
  return wire.size();
}

// Baseline: protobuf serialize + parse of the same 40 values.
void BM_Baseline_Protobuf40Fields(benchmark::State& state) {
  bench::FortyFields message;
  FillFortyFields(message, Shared().forty);
  std::size_t size = 0;
  for (auto _ : state) size = ProtobufRoundTrip(message);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["wire_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Baseline_Protobuf40Fields);

// The 40-field package round trip and its protobuf baseline in alternating slices of one run (see
// SlicedRatio.h).
void BM_PackageOverProtobuf40FieldsInSlices(benchmark::State& state) {
  Fixture& fixture = Shared();
  IEvent* event = Populate(fixture.bus, kFortyType, fixture.forty);
  bench::FortyFields message;
  FillFortyFields(message, fixture.forty);
  TimeInSlices(
      state, [&] { PackageAndUnpackage(fixture.bus, event); },
      [&] { benchmark::DoNotOptimize(ProtobufRoundTrip(message)); }, "package_ns", "protobuf_ns");
  event->Release();
}
BENCHMARK(BM_PackageOverProtobuf40FieldsInSlices);
#endif
BENCHMARK(BM_Baseline_Memcpy40Fields);
BENCHMARK(BM_PackageUnpackageNear64KiB);
BENCHMARK(BM_Baseline_MemcpyNear64KiB);

}  // namespace
