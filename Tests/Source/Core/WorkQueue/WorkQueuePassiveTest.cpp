// The shared work queue as the component model hands it out.

#include <gtest/gtest.h>

#include <algorithm>

#include "Source/Core/Component/ActivatableClass.h"
#include "Source/Core/Component/ClassIds.h"
#include "Source/Core/Component/ClassTable.h"
#include "Source/Core/WorkQueue/WorkQueuePassive.h"
#include "Tests/Source/Core/WorkQueue/WorkQueueFixture.h"

namespace {

using Singleton = ActivatableClass<WorkQueue::WorkQueuePassive, kActivationNonPagedSingleton>;

TEST(WorkQueuePassiveConcurrency, ClassFactoryGivesOneSharedQueueWhileItLives) {
  const Com::ClassFactory factory = &WorkQueue::WorkQueuePassive::CreateInstance;
  IComponent* first = nullptr;
  IComponent* second = nullptr;
  ASSERT_EQ(factory(nullptr, &first), STATUS_SUCCESS);
  ASSERT_EQ(factory(nullptr, &second), STATUS_SUCCESS);
  EXPECT_EQ(first, second);

  struct Case {
    std::uint32_t iid;
    NTSTATUS expected;
  };
  for (const Case c : {Case{InterfaceIds::kWorkQueue, STATUS_SUCCESS}, Case{InterfaceIds::kComponent, STATUS_SUCCESS},
                       Case{InterfaceIds::kConfigurable, STATUS_NOINTERFACE},
                       Case{InterfaceIds::kEventReceiver, STATUS_NOINTERFACE}}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(first->QueryInterface(c.iid, &out), c.expected) << c.iid;
    if (c.expected == STATUS_SUCCESS) {
      ASSERT_NE(out, nullptr);
      static_cast<IComponent*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }

  void* raw = nullptr;
  ASSERT_EQ(first->QueryInterface(InterfaceIds::kWorkQueue, &raw), STATUS_SUCCESS);
  auto* queue = static_cast<WorkQueue::IWorkQueue*>(raw);
  std::uint32_t maximum = 0, kept = 0, period = 0;
  queue->GetStats(&maximum, &kept, &period, nullptr, nullptr);
  EXPECT_EQ(maximum, 10u);
  EXPECT_EQ(kept, 4u);
  EXPECT_EQ(period, 5001u);

  // A shared queue runs work like any other.
  WorkQueueTesting::Signal signal;
  bool ran = false;
  struct Context {
    WorkQueueTesting::Signal* signal;
    bool* ran;
  } context{&signal, &ran};
  ASSERT_EQ(queue->CreateAndActivateWorkItem(
                [](std::uint64_t c) {
                  auto* ctx = reinterpret_cast<Context*>(c);
                  ctx->signal->Update([&] { *ctx->ran = true; });
                },
                nullptr, reinterpret_cast<std::uint64_t>(&context), 1, 0),
            STATUS_SUCCESS);
  EXPECT_TRUE(signal.WaitFor([&] { return ran; }));
  queue->Release();

  second->Release();
  EXPECT_NE(Singleton::CurrentSingleton(), nullptr);
  first->Release();
  EXPECT_EQ(Singleton::CurrentSingleton(), nullptr) << "the last release drops the singleton";

  IComponent* third = nullptr;
  ASSERT_EQ(factory(nullptr, &third), STATUS_SUCCESS);
  EXPECT_NE(Singleton::CurrentSingleton(), nullptr);
  third->Release();
}

}  // namespace
