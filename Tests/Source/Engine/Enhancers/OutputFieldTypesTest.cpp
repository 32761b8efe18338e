// Every enhancer that writes a configured field, fed a field of every value type: the bus reads what an
// enhancer hands it by the field's type, so a field whose type does not hold the enhancer's value is
// refused by the configuration (or, for the enhancers configured without a bus, left unwritten).

#include <gtest/gtest.h>

#include "Source/Engine/Enhancers/SimpleEnhancers.h"
#include "Source/Engine/Enhancers/StringFormatEnhancer.h"
#include "Source/Engine/Enhancers/TemplateDfaEnhancer.h"
#include "Tests/Source/Core/Events/EveryValueType.h"
#include "Tests/Source/Engine/Enhancers/EnhancerFixture.h"

namespace {

using namespace Enhancer;
using namespace EnhancerTest;
using EventsTest::IsNumber;
using EventsTest::kCountedString;
using EventsTest::kEveryValueType;
using EventsTest::ValueTypeCase;

constexpr _QV_EVENT_TYPE kTargetType = 0x1FFE0011;
constexpr std::uint16_t kTarget = 2210;  // within the string format enhancer's output range

class OutputFieldTypes : public Fixture {
 protected:
  // The target field takes `type`; events of kTargetType may carry it, the text field and the template
  // DFA enhancer's outputs.
  void TargetOfType(std::uint16_t type) {
    bus_.AddField(kTarget, type);
    bus_.AddEventType(kTargetType, {{kTarget, 1, kEventFieldOptional},
                                    {kText, 2, kEventFieldOptional},
                                    {kOutA, 3, kEventFieldOptional},
                                    {kOutB, 4, kEventFieldOptional},
                                    {kOutC, 5, kEventFieldOptional}});
  }
  // An event of kTargetType, with the path field when `path` is given, delivered to `receiver`; true
  // when the receiver wrote the target field.
  bool WritesTarget(IEventReceiver* receiver, const UNICODE_STRING* path = nullptr) {
    IPopulateEvent* populator = nullptr;
    EXPECT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    EXPECT_EQ(populator->SetEventType(kTargetType, &bus_), STATUS_SUCCESS);
    if (path != nullptr) EXPECT_EQ(populator->SetFieldData(kText, path), STATUS_SUCCESS);
    IEvent* event = nullptr;
    EXPECT_EQ(populator->EventCompleted(&event), STATUS_SUCCESS);
    populator->Release();
    Deliver(receiver, event);
    const bool written = event->GetFieldPointer(kTarget) != nullptr;
    event->Release();
    return written;
  }
};

TEST_F(OutputFieldTypes, ConfiguredEnhancersTakeOnlyFieldsThatHoldTheirValue) {
  static const std::u16string text = u"constant";
  static const std::uint16_t inputs[] = {kText};
  Utf16 path(u"/");
  for (const ValueTypeCase& value : kEveryValueType) {
    TargetOfType(value.Type);
    const NTSTATUS number = IsNumber(value.Type) ? STATUS_SUCCESS : kStatusBadConfiguration;
    const NTSTATUS string = value.Type == kCountedString ? STATUS_SUCCESS : kStatusBadConfiguration;

    IComponent* component = nullptr;
    ASSERT_EQ(CreateEnhancer<TemplateDfaEnhancer>(context_, &component), STATUS_SUCCESS);
    auto* dfa = static_cast<TemplateDfaEnhancer*>(static_cast<IEventReceiver*>(component));
    for (const std::size_t part : {0, 1, 2}) {
      std::uint16_t outputs[] = {kOutA, kOutB, kOutC};
      outputs[part] = kTarget;
      Blob b;
      b.Put<std::uint32_t>(1).Put<std::uint16_t>(1).Pointer(inputs);
      b.Put(outputs[0]).Put(outputs[1]).Put(outputs[2]).Put<std::uint32_t>(77);
      EXPECT_EQ(dfa->PrepareSetConfiguration(b.bytes.data(), b.bytes.size(), context_, &bus_), number)
          << value.Name << " as template DFA output " << part;
      if (number == STATUS_SUCCESS) EXPECT_TRUE(WritesTarget(dfa, &path.string)) << value.Name;
    }
    dfa->Release();

    StringFormatEnhancer format(nullptr);
    Blob f;
    f.Put<std::uint8_t>(1).Put<std::uint8_t>(0).Put(kTarget).Put<std::uint16_t>(0).Put<std::uint16_t>(8);
    f.Pointer(text.data()).Pointer(nullptr);
    EXPECT_EQ(format.PrepareSetConfiguration(f.bytes.data(), f.bytes.size(), nullptr, &bus_), string)
        << value.Name << " as string format output";
    if (string == STATUS_SUCCESS) EXPECT_TRUE(WritesTarget(&format));

    ConstantEnhancer constant(nullptr);
    Blob c;
    c.Put<std::uint16_t>(1).Put(kTarget).Put<std::uint16_t>(static_cast<std::uint16_t>(text.size() * 2));
    c.Pointer(text.data());
    EXPECT_EQ(constant.PrepareSetConfiguration(c.bytes.data(), c.bytes.size(), nullptr, &bus_), string)
        << value.Name << " as constant output";
  }
}

TEST_F(OutputFieldTypes, EnhancersConfiguredWithoutABusWriteOnlyFieldsThatHoldTheirValue) {
  Utf16 path(u"/");
  for (const ValueTypeCase& value : kEveryValueType) {
    TargetOfType(value.Type);
    const bool string = value.Type == kCountedString;

    TimeStampEnhancer stamp(nullptr);
    const auto stampBlob = Blob().Put<std::uint16_t>(0).Put(kTarget).bytes;
    ASSERT_EQ(stamp.SetConfiguration(stampBlob.data(), stampBlob.size()), STATUS_SUCCESS);
    EXPECT_EQ(WritesTarget(&stamp), IsNumber(value.Type)) << value.Name << " as time stamp output";

    FilePathNormalizerEnhancer toTarget(nullptr);
    const auto out = Blob().Put<std::uint16_t>(0).Put(kText).Put(kTarget).bytes;
    ASSERT_EQ(toTarget.SetConfiguration(out.data(), out.size()), STATUS_SUCCESS);
    EXPECT_EQ(WritesTarget(&toTarget, &path.string), string) << value.Name << " as normalized path output";
  }
}

// The normalizer reads its input as a counted string: an input field of another type is not read, even
// when its bytes would pass for a path (a sized buffer's length and pointer read as a string's).
TEST_F(OutputFieldTypes, ThePathNormalizerReadsOnlyAStringInput) {
  Utf16 path(u"/");
  for (const ValueTypeCase& value : kEveryValueType) {
    TargetOfType(value.Type);
    FilePathNormalizerEnhancer fromTarget(nullptr);
    const auto blob = Blob().Put<std::uint16_t>(0).Put(kTarget).Put(kText).bytes;
    ASSERT_EQ(fromTarget.SetConfiguration(blob.data(), blob.size()), STATUS_SUCCESS);
    IPopulateEvent* populator = nullptr;
    ASSERT_EQ(Events::PopulateEvent::CreatePopulator(nullptr, &populator), STATUS_SUCCESS);
    ASSERT_EQ(populator->SetEventType(kTargetType, &bus_), STATUS_SUCCESS);
    if (value.Type == kCountedString) {
      ASSERT_EQ(populator->SetFieldData(kTarget, &path.string), STATUS_SUCCESS);
    } else if (value.Type == EventsTest::kSizedBuffer) {
      ASSERT_EQ(populator->SetFieldDataRaw(kTarget, path.text.data(), 2), STATUS_SUCCESS);
    }
    IEvent* event = nullptr;
    ASSERT_EQ(populator->EventCompleted(&event), STATUS_SUCCESS);
    populator->Release();
    Deliver(&fromTarget, event);
    EXPECT_EQ(event->GetFieldPointer(kText) != nullptr, value.Type == kCountedString) << value.Name;
    event->Release();
  }
}

}  // namespace
