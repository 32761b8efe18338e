// Both sources as the daemon's class table makes them: through the event-source adapter, on the
// system's session and registry under an empty root.

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Root/Root.h"
#include "Source/Core/Component/ActivatableClass.h"
#include "Source/EventSources/DiskArbitration/DiskArbitrationEventSource.h"
#include "Source/EventSources/IOKit/IOKitEventSource.h"
#include "Source/Events/ObjectLayer/SwiftComponent.h"

namespace {

namespace fs = std::filesystem;

template <class Source>
void StartAndStopThroughTheAdapter() {
  using Adapter = SwiftComponent::EventSource<Source>;
  IComponent* component = nullptr;
  ASSERT_EQ((ActivatableClass<Adapter, kActivationOrdinaryInitialize>::CreateInstance(nullptr, &component)),
            STATUS_SUCCESS);
  ASSERT_NE(component, nullptr);
  void* source = nullptr;
  ASSERT_EQ(component->QueryInterface(EventSource::IEventSource::kInterfaceId, &source), STATUS_SUCCESS);
  auto* eventSource = static_cast<EventSource::IEventSource*>(source);
  EXPECT_EQ(eventSource->Start(), STATUS_SUCCESS);
  EXPECT_EQ(eventSource->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(eventSource->Start(), STATUS_SUCCESS) << "a stopped source starts again";
  EXPECT_EQ(eventSource->Stop(), STATUS_SUCCESS);
  eventSource->Release();
  component->Release();
}

class EventSourceAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-sources-" + std::to_string(getpid()));
    fs::create_directories(root_);
    saved_ = Platform::RootPrefix();
    Platform::SetRootPrefix(root_.string());
  }
  void TearDown() override {
    Platform::SetRootPrefix(saved_);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string saved_;
};

// No mount table under the root: no session, and the source still starts (it reports nothing).
TEST_F(EventSourceAdapters, DiskArbitrationSource) { StartAndStopThroughTheAdapter<DiskArbitrationEventSource>(); }

TEST_F(EventSourceAdapters, IOKitSource) { StartAndStopThroughTheAdapter<IOKitEventSource>(); }

}  // namespace
