// The DNS parsing actor is a queued receiver: the bus's workers deliver network data to it at once.
// Each delivery parses its own payload and throws one request per A or AAAA question; none may see
// another's name.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Source/Engine/DnsParsing/DnsParsingActor.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"
#include "Tests/Support/DeliverTogether.h"

namespace {

using Actors::DnsParsingActor;
using Bytes = std::vector<std::uint8_t>;

// A query of one question for `name` (labels of the dotted text) of `type`.
Bytes Query(const std::string& name, std::uint16_t type) {
  Bytes out = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.insert(out.end(), {0x00, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x01});
  return out;
}

std::string NameOf(std::size_t thread, std::size_t round) {
  return "worker-" + std::to_string(thread) + "-query-" + std::to_string(round) + ".long-domain.example.org";
}

TEST(DnsParsingConcurrency, NetworkDataDeliveredTogetherGivesEachQuestionItsOwnRequest) {
  IComponent* component = nullptr;
  ASSERT_EQ(DnsParsingActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  void* receiver = nullptr;
  ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
  component->Release();
  auto* actor = static_cast<IEventReceiver*>(receiver);
  EventsTest::RecordingBus bus;

  constexpr std::size_t kRounds = 50;
  TestSupport::DeliverTogether(kRounds, [&](std::size_t thread, std::size_t round) {
    const std::uint16_t type = round % 2 == 0 ? DnsParsingActor::kTypeA : DnsParsingActor::kTypeAaaa;
    Bytes payload = Query(NameOf(thread, round), type);
    _SIZED_BUFFER buffer{static_cast<std::uint32_t>(payload.size()), payload.data()};
    std::uint8_t outbound = DnsParsingActor::kOutbound;
    std::uint64_t pid = 1000 + thread;
    // IPv4 and IPv6 network data alike.
    EventsTest::FieldEvent event(thread % 2 == 0 ? 0x14800221 : 0x14800222);
    event.Put(DnsParsingActor::kContextProcessIdField, &pid)
        .Put(DnsParsingActor::kConnectionDirectionField, &outbound)
        .Put(DnsParsingActor::kDnsDataField, &buffer);
    _EVENTBUS_CONTEXT context{&bus, nullptr};
    EXPECT_EQ(actor->ProcessEvent(&context, &event, 0), STATUS_SUCCESS);
  });

  std::map<std::u16string, std::pair<std::uint16_t, std::uint64_t>> seen;
  for (IEvent* event : bus.Thrown()) {
    using Bus = EventsTest::RecordingBus;
    seen[Bus::Text(event, DnsParsingActor::kDomainNameField)] = {
        *Bus::Field<std::uint16_t>(event, DnsParsingActor::kRequestTypeField),
        *Bus::Field<std::uint64_t>(event, DnsParsingActor::kContextProcessIdField)};
  }
  EXPECT_EQ(bus.Thrown().size(), TestSupport::kDeliveringThreads * kRounds);
  for (std::size_t thread = 0; thread < TestSupport::kDeliveringThreads; ++thread) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::string name = NameOf(thread, round);
      const auto found = seen.find(std::u16string(name.begin(), name.end()));
      ASSERT_NE(found, seen.end()) << name;
      EXPECT_EQ(found->second.first, round % 2 == 0 ? DnsParsingActor::kTypeA : DnsParsingActor::kTypeAaaa) << name;
      EXPECT_EQ(found->second.second, 1000 + thread) << name;
    }
  }
  bus.Clear();
  actor->Release();
}

}  // namespace
