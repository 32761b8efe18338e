#include "Source/Core/Component/ActivatableClass.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Tests/Source/Core/Component/TestComponents.h"

namespace {

using namespace TestComponents;

template <typename T>
struct Reset {
  Reset() {
    T::initializeStatus = STATUS_SUCCESS;
    T::initializeCalls = 0;
  }
  ~Reset() { T::initializeStatus = STATUS_SUCCESS; }
};

TEST(ActivatableClassTest, PlainKindsMakeOneObjectPerCall) {
  using T = Counted<1>;
  Reset<T> reset;
  IComponent* a = nullptr;
  IComponent* b = nullptr;
  ASSERT_EQ((ActivatableClass<T, 0>::CreateInstance(reinterpret_cast<void*>(0x10), &a)), STATUS_SUCCESS);
  ASSERT_EQ((ActivatableClass<T, 2>::CreateInstance(nullptr, &b)), STATUS_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetRefCountUnsafe(), 1u);
  EXPECT_EQ(a->GetConfigurationContext(), reinterpret_cast<void*>(0x10));
  EXPECT_EQ(T::initializeCalls.load(), 0);  // kinds 0-2 never initialise
  a->Release();
  b->Release();
  EXPECT_EQ(T::live.load(), 0);
}

TEST(ActivatableClassTest, InitializingKindsReleaseTheObjectOnFailure) {
  using T = Counted<2>;
  struct Case {
    NTSTATUS initialize;
    bool object;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, true},
      {STATUS_PENDING, true},  // positive: kinds 3 and 4 keep the object
      {STATUS_INSUFFICIENT_RESOURCES, false},
      {STATUS_QV_EVENT_NEEDED, true},
  };
  for (const Case& c : cases) {
    Reset<T> reset;
    T::initializeStatus = c.initialize;
    for (int kind : {3, 4}) {
      IComponent* out = reinterpret_cast<IComponent*>(0x1);
      const NTSTATUS status = kind == 3 ? ActivatableClass<T, 3>::CreateInstance(nullptr, &out)
                                        : ActivatableClass<T, 4>::CreateInstance(nullptr, &out);
      if (c.object) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(out, nullptr);
        out->Release();
      } else {
        EXPECT_EQ(status, c.initialize);
        EXPECT_EQ(out, nullptr);
      }
      EXPECT_EQ(T::live.load(), 0) << kind;
    }
  }
}

TEST(ActivatableClassTest, SingletonKindsShareOneObjectWhileItLives) {
  using T = Counted<3>;
  Reset<T> reset;
  IComponent* first = nullptr;
  IComponent* second = nullptr;
  ASSERT_EQ((ActivatableClass<T, 6>::CreateInstance(nullptr, &first)), STATUS_SUCCESS);
  ASSERT_EQ((ActivatableClass<T, 6>::CreateInstance(nullptr, &second)), STATUS_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->GetRefCountUnsafe(), 2u);
  EXPECT_EQ(T::initializeCalls.load(), 1);
  first->Release();
  second->Release();
  EXPECT_EQ(T::live.load(), 0);
  EXPECT_EQ((ActivatableClass<T, 6>::CurrentSingleton()), nullptr);  // the destructor cleared the slot
  IComponent* third = nullptr;
  ASSERT_EQ((ActivatableClass<T, 6>::CreateInstance(nullptr, &third)), STATUS_SUCCESS);
  EXPECT_EQ(T::initializeCalls.load(), 2);  // a new object
  third->Release();
}

TEST(ActivatableClassTest, SingletonInitializeFailureLeavesTheSlotEmpty) {
  using T = Counted<4>;
  for (int kind : {6, 7}) {
    const auto create = [kind](IComponent** out) {
      return kind == 6 ? ActivatableClass<T, 6>::CreateInstance(nullptr, out)
                       : ActivatableClass<T, 7>::CreateInstance(nullptr, out);
    };
    for (NTSTATUS failure : {STATUS_PENDING, STATUS_UNSUCCESSFUL}) {  // any non-zero status fails
      SCOPED_TRACE(kind);
      Reset<T> reset;
      T::initializeStatus = failure;
      IComponent* out = reinterpret_cast<IComponent*>(0x1);
      EXPECT_EQ(create(&out), failure);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(T::live.load(), 0);
      EXPECT_EQ((ActivatableClass<T, 7>::CurrentSingleton()), nullptr);
      T::initializeStatus = STATUS_SUCCESS;
      ASSERT_EQ(create(&out), STATUS_SUCCESS);
      EXPECT_NE((ActivatableClass<T, 7>::CurrentSingleton()), nullptr);
      out->Release();
    }
  }
}

// Worker threads create and drop the singleton at once: every caller gets a living object, never one
// whose count already reached 0.
TEST(ActivatableClassConcurrency, SingletonNeverHandsOutADyingObject) {
  using T = Counted<5>;
  Reset<T> reset;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        IComponent* out = nullptr;
        if (ActivatableClass<T, 6>::CreateInstance(nullptr, &out) != STATUS_SUCCESS || out == nullptr) {
          bad.fetch_add(1);
          continue;
        }
        auto* object = static_cast<T*>(static_cast<IEventReceiver*>(out));
        if (object->magic.load() != T::kMagic || out->GetRefCountUnsafe() == 0) bad.fetch_add(1);
        out->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(T::live.load(), 0);
  EXPECT_EQ((ActivatableClass<T, 6>::CurrentSingleton()), nullptr);
}

}  // namespace
