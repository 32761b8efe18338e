// The constant, sensor request id, time stamp and file path normalizer enhancers, and the enhancer
// component frame.

#include "Source/Engine/Enhancers/SimpleEnhancers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "Platform/Clock/Clock.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Source/Engine/Enhancers/EnhancerFixture.h"
#include "Tests/Support/FuseServer.h"

namespace {

using namespace Enhancer;
using namespace EnhancerTest;

class SimpleEnhancers : public Fixture {};

std::vector<std::uint8_t> ConstantBlob(std::uint16_t version, std::uint16_t field, const std::u16string& text) {
  Blob b;
  b.Put<std::uint16_t>(version).Put<std::uint16_t>(field).Put<std::uint16_t>(
      static_cast<std::uint16_t>(text.size() * 2));
  b.Pointer(text.data());
  return b.bytes;
}

TEST_F(SimpleEnhancers, ConstantWritesItsTextOnlyToAStringField) {
  ConstantEnhancer* enhancer = nullptr;
  IComponent* component = nullptr;
  ASSERT_EQ(CreateEnhancer<ConstantEnhancer>(nullptr, &component), STATUS_SUCCESS);
  enhancer = static_cast<ConstantEnhancer*>(static_cast<IConfigurable2*>(component));
  const std::u16string text = u"constant";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::uint64_t size;
    NTSTATUS status;
  };
  const std::vector<std::uint8_t> good = ConstantBlob(1, kOutText, text);
  const Case refused[] = {
      {"13 bytes", good, 13, kStatusBadConfiguration},
      {"version 2", ConstantBlob(2, kOutText, text), 14, kStatusBadConfiguration},
      {"u32 output field", ConstantBlob(1, kOutA, text), 14, kStatusBadConfiguration},
      {"unknown output field", ConstantBlob(1, 3799, text), 14, kStatusBadConfiguration},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(enhancer->PrepareSetConfiguration(c.blob.data(), c.size, nullptr, &bus_), c.status) << c.name;
  }
  IEvent* untouched = NewEvent({});
  Deliver(enhancer, untouched);
  EXPECT_EQ(untouched->GetFieldPointer(kOutText), nullptr) << "a refused configuration leaves it unconfigured";
  untouched->Release();

  ASSERT_EQ(enhancer->PrepareSetConfiguration(good.data(), good.size(), nullptr, &bus_), STATUS_SUCCESS);
  ASSERT_EQ(enhancer->SetConfiguration(good.data(), good.size(), nullptr), STATUS_SUCCESS);
  IEvent* event = NewEvent({});
  Deliver(enhancer, event);
  EXPECT_EQ(TextOf(event, kOutText), u"constant");
  event->Release();

  const std::vector<std::uint8_t> empty = ConstantBlob(1, kOutText, u"");
  ASSERT_EQ(enhancer->PrepareSetConfiguration(empty.data(), empty.size(), nullptr, &bus_), STATUS_SUCCESS);
  event = NewEvent({});
  Deliver(enhancer, event);
  EXPECT_EQ(TextOf(event, kOutText), u"") << "an empty text is written as an empty string";
  event->Release();

  enhancer->CancelSetConfiguration();
  event = NewEvent({});
  Deliver(enhancer, event);
  EXPECT_EQ(event->GetFieldPointer(kOutText), nullptr);
  event->Release();
  component->Release();
}

TEST_F(SimpleEnhancers, EveryEventGetsAUuidOfItsOwn) {
  SensorRequestIdEnhancer* enhancer = new SensorRequestIdEnhancer(nullptr);
  IEvent* first = NewEvent({});
  IEvent* second = NewEvent({});
  Deliver(enhancer, first);
  Deliver(enhancer, second);
  const auto* a = static_cast<const _SIZED_BUFFER*>(first->GetFieldPointer(kSensorRequestIdField));
  const auto* b = static_cast<const _SIZED_BUFFER*>(second->GetFieldPointer(kSensorRequestIdField));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->Length, 16u);
  ASSERT_EQ(b->Length, 16u);
  EXPECT_NE(std::memcmp(a->Buffer, b->Buffer, 16), 0);
  first->Release();
  second->Release();
  enhancer->Release();
}

TEST_F(SimpleEnhancers, TimeStampIsTheWallClockAsFileTime) {
  TimeStampEnhancer* enhancer = new TimeStampEnhancer(nullptr);
  EXPECT_EQ(enhancer->SetConfiguration(Blob().Put<std::uint16_t>(0).bytes.data(), 2), kStatusBadConfiguration);
  const auto blob = Blob().Put<std::uint16_t>(0).Put<std::uint16_t>(kStamp).bytes;
  ASSERT_EQ(enhancer->SetConfiguration(blob.data(), blob.size()), STATUS_SUCCESS);
  struct Case {
    timespec wall;
    std::uint64_t expected;
  };
  for (const Case c : {Case{{0, 0}, 116444736000000000ull}, Case{{1, 500000000}, 116444736015000000ull}}) {
    Platform::ManualClock clock(Platform::TicksFromSeconds(1000), c.wall);
    Platform::ScopedCurrentClock scoped(clock);
    IEvent* event = NewEvent({});
    Deliver(enhancer, event);
    EXPECT_EQ(ValueOf<std::uint64_t>(event, kStamp), c.expected);
    event->Release();
  }
  enhancer->Release();
}

TEST_F(SimpleEnhancers, PathNormalizerWritesTheCanonicalPathOfAnExistingFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-normalizer-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "file") << "x";
  FilePathNormalizerEnhancer* enhancer = new FilePathNormalizerEnhancer(nullptr);
  EXPECT_EQ(enhancer->SetConfiguration(Blob().Put<std::uint32_t>(0).bytes.data(), 4), kStatusBadConfiguration);
  const auto blob = Blob().Put<std::uint16_t>(0).Put<std::uint16_t>(kText).Put<std::uint16_t>(kOutText).bytes;
  ASSERT_EQ(enhancer->SetConfiguration(blob.data(), blob.size()), STATUS_SUCCESS);

  const std::string indirect = (dir / "sub" / ".." / "file").string();
  Utf16 path(std::u16string(indirect.begin(), indirect.end()));
  IEvent* event = NewEvent({{kText, &path.string}});
  Deliver(enhancer, event);
  const std::string canonical = std::filesystem::canonical(dir / "file").string();
  EXPECT_EQ(TextOf(event, kOutText), std::u16string(canonical.begin(), canonical.end()));
  event->Release();

  Utf16 missing(u"/no/such/file");
  for (IEvent* unchanged : {NewEvent({}), NewEvent({{kText, &missing.string}})}) {
    Deliver(enhancer, unchanged);
    EXPECT_EQ(unchanged->GetFieldPointer(kOutText), nullptr);
    unchanged->Release();
  }
  enhancer->Release();
  std::filesystem::remove_all(dir);
}

// The normalizer runs on a bus thread. A file system that never answers (a network share whose server
// stopped), reached through a user's link or on the path itself, must not hold that thread, and every
// event behind it, for good: the event goes on without the field, or with what the kernel already knows.
TEST_F(SimpleEnhancers, PathNormalizerIsNotHeldByAStalledFileSystem) {
  TempDir dir;
  std::filesystem::create_directories(dir / "user");
  ASSERT_EQ(::chown((dir / "user").c_str(), 65534, 65534), 0);
  std::filesystem::create_directories(dir / "stalled");
  const std::string link = dir / "user/report";
  ASSERT_EQ(::symlink((dir / "stalled/report").c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  const std::string mountPoint = std::filesystem::canonical(dir / "stalled").string();
  FilePathNormalizerEnhancer* enhancer = new FilePathNormalizerEnhancer(nullptr);
  const auto blob = Blob().Put<std::uint16_t>(0).Put<std::uint16_t>(kText).Put<std::uint16_t>(kOutText).bytes;
  ASSERT_EQ(enhancer->SetConfiguration(blob.data(), blob.size()), STATUS_SUCCESS);

  struct Case {
    std::string path;
    std::optional<std::string> normalized;
  };
  const Case cases[] = {
      {link, std::nullopt},  // the user's link to it
      {dir / "stalled/report", std::nullopt},
      {dir / "stalled", mountPoint},  // the mount itself is known without asking its server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TestSupport::FuseServer mount(dir / "stalled", TestSupport::FuseServer::kNothing);
    ASSERT_TRUE(mount.Mounted());
    Utf16 path(std::u16string(c.path.begin(), c.path.end()));
    IEvent* event = NewEvent({{kText, &path.string}});
    auto delivered = std::async(std::launch::async, [&] { Deliver(enhancer, event); });
    EXPECT_TRUE(mount.ReadyWithoutWaiting(delivered)) << "the bus thread was held by the stalled file system";
    if (c.normalized) {
      EXPECT_EQ(TextOf(event, kOutText), std::u16string(c.normalized->begin(), c.normalized->end()));
    } else {
      EXPECT_EQ(event->GetFieldPointer(kOutText), nullptr);
    }
    event->Release();
  }
  enhancer->Release();
}

TEST_F(SimpleEnhancers, QueriesForOtherInterfacesAnswerNotSupported) {
  IComponent* component = nullptr;
  ASSERT_EQ(CreateEnhancer<TimeStampEnhancer>(nullptr, &component), STATUS_SUCCESS);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(component->QueryInterface(IConfigurable2::kInterfaceId, &out), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(component->QueryInterface(IConfigurable::kInterfaceId, &out), STATUS_SUCCESS);
  EXPECT_EQ(component->GetRefCountUnsafe(), 2u);
  static_cast<IConfigurable*>(out)->Release();
  EXPECT_EQ(component->Release(), 0u);
}

}  // namespace
