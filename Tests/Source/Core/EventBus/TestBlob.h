#pragma once
// Builds small configuration blobs for bus tests: a module of test classes, the bus description
// (singletons, services, sources, receivers, filters, dispatch targets, steps, event types) and a
// manifest, laid out with a relocation chain through every link.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "Source/Core/Configuration/ConfigFormat.h"

namespace BusTest {

inline constexpr std::uint32_t Op(std::uint16_t kind, std::uint16_t argument) {
  return kind | (std::uint32_t{argument} << 16);
}

struct Configurable {
  std::uint32_t classId = 0;
  std::vector<std::uint8_t> record;
  std::vector<std::uint16_t> services;
};

struct Slot {
  std::uint16_t receiver = 0;
  std::optional<std::uint64_t> parameter;
};

struct Program {
  std::uint16_t filter = 0;
  std::vector<std::uint32_t> whenTrue;
  std::vector<std::uint32_t> whenFalse;
};

struct Route {
  std::uint32_t type = 0;
  std::vector<std::uint16_t> programs;
};

struct ManifestEvent {
  std::uint32_t type = 0;
  std::uint8_t first = 0, second = 0;
  struct Field {
    std::uint16_t id, ordinal, flags;
  };
  std::vector<Field> fields;
};

struct TestConfig {
  std::vector<std::uint32_t> classes;
  std::vector<Configurable> singletons;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> services;
  std::vector<Configurable> sources;
  std::vector<Configurable> receivers;
  std::vector<Configurable> filters;
  std::vector<Slot> slots;
  std::vector<Program> programs;
  std::vector<Route> routes;                 // ascending by type
  std::vector<std::uint16_t> fieldTypes{0};  // index = field id; id 0 is no field
  std::vector<ManifestEvent> events;         // ascending by type
};

class BlobWriter {
 public:
  std::uint32_t Alloc(std::size_t size) {
    std::size_t at = (bytes_.size() + 7) & ~std::size_t{7};
    bytes_.resize(at + std::max<std::size_t>(size, 1), 0);
    return static_cast<std::uint32_t>(at);
  }
  template <typename T>
  void Put(std::uint32_t at, T value) {
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }
  void Link(std::uint32_t at, std::uint32_t target) {
    Put<std::uint32_t>(at, target);
    links_.push_back(at);
  }
  // An array of `count` entries of `size` bytes; null (0) when empty.
  std::uint32_t Array(std::size_t count, std::size_t size) { return count == 0 ? 0 : Alloc(count * size); }

  std::vector<std::uint8_t> Finish() {
    using namespace ConfigurationManager;
    Put<std::uint32_t>(kHeaderMagic, kConfigMagic);
    Put<std::uint32_t>(kHeaderVersion, kConfigFormatVersion);
    Put<std::uint32_t>(kHeaderBaseId, 0x03EF0001);
    Put<std::uint32_t>(kHeaderBuildId, 1);
    Put<std::uint32_t>(kHeaderPlatformId, 4);
    Put<std::uint32_t>(kHeaderSize, static_cast<std::uint32_t>(bytes_.size()));
    Put<std::uint16_t>(kHeaderConfigurationCount, 1);
    std::sort(links_.begin(), links_.end());
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const std::int32_t distance = i + 1 < links_.size() ? static_cast<std::int32_t>(links_[i + 1] - links_[i]) : 0;
      Put<std::int32_t>(links_[i] + 4, distance);
    }
    return bytes_;
  }

  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(34, 0);
  std::vector<std::uint32_t> links_;
};

inline std::vector<std::uint8_t> BuildBlob(const TestConfig& c) {
  using namespace ConfigurationManager;
  BlobWriter w;
  const std::uint32_t root = w.Alloc(kRootRecordSize);
  w.Link(kConfigRootLinkOffset, root);

  auto text = [&](std::uint32_t at, const char* s) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::strlen(s) + 1);
    const std::uint32_t t = w.Alloc(n);
    std::memcpy(w.bytes_.data() + t, s, n);
    w.Put<std::uint16_t>(at, static_cast<std::uint16_t>(n));
    w.Link(at + 2, t);
  };
  auto u16list = [&](std::uint32_t countAt, std::uint32_t bytesAt, std::uint32_t linkAt,
                     const std::vector<std::uint16_t>& values) {
    w.Put<std::uint16_t>(countAt, static_cast<std::uint16_t>(values.size()));
    w.Put<std::uint16_t>(bytesAt, static_cast<std::uint16_t>(values.size() * 2));
    const std::uint32_t at = w.Array(values.size(), 2);
    for (std::size_t i = 0; i < values.size(); ++i) w.Put<std::uint16_t>(at + 2 * i, values[i]);
    w.Link(linkAt, at);
  };
  auto configurables = [&](std::uint32_t countAt, const std::vector<Configurable>& list, std::uint32_t entrySize) {
    w.Put<std::uint16_t>(root + countAt, static_cast<std::uint16_t>(list.size()));
    const std::uint32_t table = w.Array(list.size(), entrySize);
    w.Link(root + countAt + 2, table);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint32_t e = table + static_cast<std::uint32_t>(i * entrySize);
      w.Put<std::uint32_t>(e, list[i].classId);
      u16list(e + 4, e + 6, e + 8, list[i].services);
      if (entrySize == kConfigurableEntrySize) {
        w.Put<std::uint16_t>(e + 16, static_cast<std::uint16_t>(list[i].record.size()));
        const std::uint32_t r = w.Array(list[i].record.size(), 1);
        if (r != 0) std::memcpy(w.bytes_.data() + r, list[i].record.data(), list[i].record.size());
        w.Link(e + 18, r);
      }
    }
  };

  // Module.
  w.Put<std::uint16_t>(root + kRootTotalClassCount, static_cast<std::uint16_t>(c.classes.size()));
  w.Put<std::uint16_t>(root + kRootModuleCount, 1);
  const std::uint32_t module = w.Alloc(kModuleRecordSize);
  w.Link(root + kRootModules, module);
  text(module, "morvekd");
  text(module + 10, "1");
  w.Put<std::uint16_t>(module + 20, 1);
  w.Put<std::uint16_t>(module + 22, static_cast<std::uint16_t>(c.classes.size()));
  const std::uint32_t ids = w.Array(c.classes.size(), 4);
  for (std::size_t i = 0; i < c.classes.size(); ++i) w.Put<std::uint32_t>(ids + 4 * i, c.classes[i]);
  w.Link(module + 24, ids);
  w.Link(root + kRootSecondList, 0);

  configurables(kRootSingletonCount, c.singletons, kConfigurableEntrySize);
  w.Put<std::uint16_t>(root + kRootBusServiceCount, static_cast<std::uint16_t>(c.services.size()));
  const std::uint32_t services = w.Array(c.services.size(), kBusServiceEntrySize);
  for (std::size_t i = 0; i < c.services.size(); ++i) {
    w.Put<std::uint32_t>(services + 8 * i, c.services[i].first);
    w.Put<std::uint32_t>(services + 8 * i + 4, c.services[i].second);
  }
  w.Link(root + kRootBusServices, services);
  configurables(kRootSourceCount, c.sources, kClassEntrySize);
  configurables(kRootReceiverCount, c.receivers, kConfigurableEntrySize);
  configurables(kRootFilterCount, c.filters, kConfigurableEntrySize);

  w.Put<std::uint16_t>(root + kRootSlotCount, static_cast<std::uint16_t>(c.slots.size()));
  const std::uint32_t slots = w.Array(c.slots.size(), kSlotEntrySize);
  for (std::size_t i = 0; i < c.slots.size(); ++i) {
    const std::uint32_t s = slots + static_cast<std::uint32_t>(i * kSlotEntrySize);
    w.Put<std::uint16_t>(s, c.slots[i].receiver);
    std::uint32_t p = 0;
    if (c.slots[i].parameter) {
      p = w.Alloc(8);
      w.Put<std::uint64_t>(p, *c.slots[i].parameter);
    }
    w.Link(s + 2, p);
  }
  w.Link(root + kRootSlots, slots);

  w.Put<std::uint16_t>(root + kRootProgramCount, static_cast<std::uint16_t>(c.programs.size()));
  const std::uint32_t programs = w.Array(c.programs.size(), kProgramEntrySize);
  for (std::size_t i = 0; i < c.programs.size(); ++i) {
    const std::uint32_t p = programs + static_cast<std::uint32_t>(i * kProgramEntrySize);
    w.Put<std::uint16_t>(p, c.programs[i].filter);
    const std::vector<std::uint32_t>* lists[2] = {&c.programs[i].whenTrue, &c.programs[i].whenFalse};
    for (int k = 0; k < 2; ++k) {
      const std::uint32_t at = p + 2 + 12 * k;
      w.Put<std::uint16_t>(at, static_cast<std::uint16_t>(lists[k]->size()));
      w.Put<std::uint16_t>(at + 2, static_cast<std::uint16_t>(lists[k]->size() * 4));
      const std::uint32_t l = w.Array(lists[k]->size(), 4);
      for (std::size_t j = 0; j < lists[k]->size(); ++j) w.Put<std::uint32_t>(l + 4 * j, (*lists[k])[j]);
      w.Link(at + 4, l);
    }
  }
  w.Link(root + kRootPrograms, programs);

  w.Put<std::uint16_t>(root + kRootRoutedTypeCount, static_cast<std::uint16_t>(c.routes.size()));
  const std::uint32_t types = w.Array(c.routes.size(), 4);
  const std::uint32_t routes = w.Array(c.routes.size(), kRouteSize);
  for (std::size_t i = 0; i < c.routes.size(); ++i) {
    w.Put<std::uint32_t>(types + 4 * i, c.routes[i].type);
    const std::uint32_t r = routes + static_cast<std::uint32_t>(i * kRouteSize);
    w.Put<std::uint16_t>(r, c.routes[i].programs.empty() ? 0 : 1);
    u16list(r + 2, r + 4, r + 6, c.routes[i].programs);
  }
  w.Link(root + kRootRoutedTypes, types);
  w.Link(root + kRootRoutes, routes);

  w.Put<std::uint16_t>(root + kRootFieldTableWords, static_cast<std::uint16_t>(c.fieldTypes.size() * 3));
  const std::uint32_t fields = w.Array(c.fieldTypes.size(), 6);
  for (std::size_t i = 0; i < c.fieldTypes.size(); ++i) w.Put<std::uint16_t>(fields + 6 * i, c.fieldTypes[i]);
  w.Link(root + kRootFieldTable, fields);
  w.Put<std::uint16_t>(root + kRootEventEntryCount, static_cast<std::uint16_t>(c.events.size()));
  const std::uint32_t events = w.Array(c.events.size(), kEventEntrySize);
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    const std::uint32_t e = events + static_cast<std::uint32_t>(i * kEventEntrySize);
    w.Put<std::uint32_t>(e, c.events[i].type);
    w.Put<std::uint8_t>(e + 4, c.events[i].first);
    w.Put<std::uint8_t>(e + 5, c.events[i].second);
    w.Put<std::uint16_t>(e + 6, static_cast<std::uint16_t>(c.events[i].fields.size()));
    const std::uint32_t l = w.Array(c.events[i].fields.size(), 6);
    for (std::size_t j = 0; j < c.events[i].fields.size(); ++j) {
      w.Put<std::uint16_t>(l + 6 * j, c.events[i].fields[j].id);
      w.Put<std::uint16_t>(l + 6 * j + 2, c.events[i].fields[j].ordinal);
      w.Put<std::uint16_t>(l + 6 * j + 4, c.events[i].fields[j].flags);
    }
    w.Link(e + 8, l);
  }
  w.Link(root + kRootEventEntries, events);
  return w.Finish();
}

}  // namespace BusTest
