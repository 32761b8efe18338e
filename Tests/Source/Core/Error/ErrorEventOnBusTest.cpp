// The error manager on a bus built from the embedded configuration: the bus configures the manager
// with the configuration's rules record, and reports become error events delivered to the receivers
// the configuration routes them to. Every other class of the configuration is a stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "Source/Core/Error/ErrorManager.h"
#include "Tests/Source/Core/Component/TestComponents.h"
#include "Tests/Source/Core/EventBus/BusFixture.h"
#include "Tests/Source/Core/EventBus/ZeroBusClasses.h"

namespace {

using namespace BusTest;

// Plays every role the configuration gives its classes; records the error events it receives.
class StandIn : public TestComponents::EveryRole {
 public:
  explicit StandIn(void* context) : EveryRole(context) { ++probe->receiversAlive; }
  ~StandIn() override { --probe->receiversAlive; }
  NTSTATUS ProcessEvent2(_EVENTBUS_CONTEXT*, IEvent* event, std::uint64_t) override {
    if (event->GetEventType() != Error::ErrorEvent::kEventType) return STATUS_SUCCESS;
    const auto* status =
        static_cast<const std::uint32_t*>(event->GetFieldPointer(Error::ErrorEvent::kErrorStatusField));
    const auto* line = static_cast<const std::uint32_t*>(event->GetFieldPointer(Error::ErrorEvent::kLineField));
    char text[32];
    std::snprintf(text, sizeof text, "%08x@%u", status ? *status : 0u, line ? *line : 0u);
    probe->Add(text);
    return STATUS_SUCCESS;
  }
};

IEventBus* gBus = nullptr;

NTSTATUS LookUpBus(void* context, std::uint32_t iid, void** out) {
  if (context != nullptr || gBus == nullptr) return QvStatus(0xE003000D);
  return gBus->QueryInterface(iid, out);
}

class ErrorManagerOnZeroBus : public BusFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(Error::CreateErrorManager(&errors_), STATUS_SUCCESS);
    BusFixture::SetUp();
  }
  void TearDown() override {
    Error::SetEventBusLookup(nullptr);
    gBus = nullptr;
    BusFixture::TearDown();
    Error::CloseErrorManager(errors_);
  }
  std::vector<Com::ClassTableRow> Classes() override { return ZeroBusClasses<StandIn>({ClassIds::kErrorManager}); }

  Error::IErrorManager* errors_ = nullptr;
};

TEST_F(ErrorManagerOnZeroBus, EmbeddedRulesSendWarningsErrorsAndTheNamedStatusToTheBus) {
  const auto zero = ConfigurationManager::EmbeddedConfigZero();
  const std::uint32_t before = errors_->GetRefCountUnsafe();
  ASSERT_EQ(Build(std::vector<std::uint8_t>(zero.begin(), zero.end())), STATUS_SUCCESS);
  EXPECT_EQ(errors_->GetRefCountUnsafe(), before + 1);  // the bus holds the singleton
  gBus = busInterface_;
  Error::SetEventBusLookup(&LookUpBus);

  EXPECT_EQ(errors_->ReportError(3, QvStatus(0x00000000), 1, 10, 0, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(errors_->ReportError(3, QvStatus(0x80000005), 1, 11, 0, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(errors_->ReportError(3, QvStatus(0xC0000001), 1, 12, 0, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(errors_->ReportError(3, QvStatus(0x40000000), 1, 13, 0, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(errors_->ReportError(3, QvStatus(0x60120001), 1, 14, 0, 0, 0), STATUS_SUCCESS);
  auto delivered = probe_.WaitFor(3);
  DestroyBus();  // drains the queues: nothing else arrives
  delivered = probe_.WaitFor(3);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"60120001@14", "80000005@11", "c0000001@12"}));
  EXPECT_EQ(errors_->GetRefCountUnsafe(), before);
}

}  // namespace
