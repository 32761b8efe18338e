#pragma once
// The daemon's class table with a recording stand-in for every class that is not built yet, so the
// whole core can start with the embedded configuration: the event bus, the configuration manager, the
// error manager and the deterministic filter are the real ones. Shared by the start-up tests and the
// start-up benchmark (no test framework here).

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/Component/ComponentManager.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/Events/ConfigurationLoaded.h"
#include "Source/Core/Events/EventInterfaces.h"
#include "Source/Core/Startup/QVFConfigVM.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Core/Component/ZeroClassTable.h"

namespace StartupTest {

// What the stand-ins saw: events delivered (type and, for the configuration-loaded events, the name),
// and the stand-ins alive per configuration context.
struct Record {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::uint32_t, std::u16string>> events;
  std::map<void*, int> alive;

  template <typename Predicate>
  void WaitUntil(Predicate predicate) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return predicate(*this); });
  }
  bool Saw(std::uint32_t type, const std::u16string& name) const {
    for (const auto& event : events) {
      if (event.first == type && event.second == name) return true;
    }
    return false;
  }
  int Alive() const {
    int total = 0;
    for (const auto& [context, count] : alive) total += count;
    return total;
  }
};

inline Record& Seen() {
  static Record record;
  return record;
}

// Every role a class of the embedded configuration plays; records the events it receives.
class StandIn : public TestComponents::EveryRole {
 public:
  explicit StandIn(void* context) : EveryRole(context) { Count(+1); }
  ~StandIn() override { Count(-1); }

  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    std::u16string name;
    const std::uint32_t type = event->GetEventType();
    if (type == Events::ConfigurationLoaded::kEventType || type == Events::ConfigurationLoaded::kUserModeEventType) {
      const auto* text =
          static_cast<const UNICODE_STRING*>(event->GetFieldPointer(Events::ConfigurationLoaded::kTargetFileNameField));
      if (text != nullptr && text->Buffer != nullptr) name.assign(text->Buffer, text->Length / 2u);
    }
    Record& record = Seen();
    std::lock_guard guard(record.lock);
    record.events.emplace_back(type, std::move(name));
    record.changed.notify_all();
    return STATUS_SUCCESS;
  }

 private:
  void Count(int delta) {
    Record& record = Seen();
    std::lock_guard guard(record.lock);
    record.alive[GetConfigurationContext()] += delta;
    if (record.alive[GetConfigurationContext()] == 0) record.alive.erase(GetConfigurationContext());
    record.changed.notify_all();
  }
};

// The embedded configuration's classes: the core's own, a stand-in uid service, `StandIn` for the rest.
inline std::span<const Com::ClassTableRow> StandInClasses() {
  static const std::vector<Com::ClassTableRow> rows =
      ZeroClasses::Table(&ActivatableClass<StandIn, 0>::CreateInstance,
                         ZeroClasses::CoreRowsAnd({{ClassIds::kSituationalModelUid, "UidState",
                                                    &ActivatableClass<TestComponents::UidState, 0>::CreateInstance}}));
  return rows;
}

// The process's services over the stand-in class table.
inline QVFConfigVM::Services StandInServices() { return QVFConfigVM::Services::Default(StandInClasses()); }

}  // namespace StartupTest
