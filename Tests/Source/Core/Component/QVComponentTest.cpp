#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "Source/Core/Component/InterfacePtr.h"
#include "Tests/Source/Core/Component/TestComponents.h"

namespace {

using namespace TestComponents;

template <typename T>
IComponent* Make() {
  return (new T(nullptr))->AsComponent();
}

TEST(QVComponentTest, QueryInterfaceAnswersExactlyTheListedInterfaces) {
  struct Case {
    const char* mixin;
    std::function<IComponent*()> make;
    std::set<std::uint32_t> answered;
  };
  const Case cases[] = {
      {"IEventReceiver", Make<Receiver>, {1000, 1004}},
      {"IEventReceiver, IConfigurable", Make<ConfigurableReceiver>, {1000, 1001, 1004}},
      {"IEventReceiver, IConfigurable2, IChannelNotification", Make<ChannelReceiver>, {1000, 1004, 1012, 2202}},
      {"IEventReceiver, IEventSource", Make<SourceReceiver>, {1000, 1004, 1005}},
      {"IEventReceiver, IEventSource, IConfigurable", Make<ConfigurableSourceReceiver>, {1000, 1001, 1004, 1005}},
      {"IEventSource, IInterfaceReceiver", Make<SourceInterfaceReceiver>, {1000, 1005, 1009}},
      {"IWorkQueue", Make<WorkQueue>, {1000, 34000}},
      {"IUidState", Make<UidState>, {1000, 2000}},
      {"IHashAlgorithm2", Make<HashAlgorithm>, {1000, 7001}},
  };
  const std::vector<std::uint32_t> probes = {999,  1000, 1001, 1002, 1003, 1004, 1005, 1006,  1009, 1011,
                                             1012, 1015, 2000, 2200, 2202, 4097, 7001, 12000, 34000};
  for (const Case& c : cases) {
    IComponent* component = c.make();
    for (std::uint32_t iid : probes) {
      void* out = reinterpret_cast<void*>(0x1);
      const NTSTATUS status = component->QueryInterface(iid, &out);
      if (c.answered.count(iid) != 0) {
        EXPECT_EQ(status, STATUS_SUCCESS) << c.mixin << " " << iid;
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(component->GetRefCountUnsafe(), 2u) << c.mixin << " " << iid;  // one added reference
        static_cast<IComponent*>(out)->Release();
      } else {
        EXPECT_EQ(status, STATUS_NOINTERFACE) << c.mixin << " " << iid;
        EXPECT_EQ(out, nullptr) << c.mixin << " " << iid;
        EXPECT_EQ(component->GetRefCountUnsafe(), 1u);
      }
    }
    EXPECT_EQ(component->Release(), 0u);
  }
}

TEST(QVComponentTest, InterfacePointersReachTheSameObject) {
  auto* object = new ChannelReceiver(reinterpret_cast<void*>(0x1234));
  void* receiver = nullptr;
  void* notification = nullptr;
  ASSERT_EQ(object->QueryInterface(1004, &receiver), STATUS_SUCCESS);
  ASSERT_EQ(object->QueryInterface(2202, &notification), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<IEventReceiver*>(receiver), static_cast<IEventReceiver*>(object));
  EXPECT_EQ(static_cast<IChannelNotification*>(notification)->GetConfigurationContext(),
            reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(static_cast<IChannelNotification*>(notification)->Release(), 2u);
  EXPECT_EQ(static_cast<IEventReceiver*>(receiver)->Release(), 1u);
  EXPECT_EQ(object->Release(), 0u);
}

TEST(QVComponentTest, InterfacePtrReleasesItsReference) {
  using Tracked = Counted<100>;
  {
    InterfacePtr<IComponent> holder(Make<Tracked>());
    EXPECT_EQ(Tracked::live.load(), 1);
    void** slot = holder.Receive();  // releases what it held, then takes a new reference
    EXPECT_EQ(Tracked::live.load(), 0);
    *slot = Make<Tracked>();
    EXPECT_TRUE(holder);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
  InterfacePtr<IComponent> detached(Make<Tracked>());
  IComponent* raw = detached.Detach();
  EXPECT_FALSE(detached);
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
