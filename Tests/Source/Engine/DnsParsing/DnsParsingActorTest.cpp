// The DNS parsing actor: the question parser's table of well-formed and hostile messages, the events
// thrown per question, and queries written by a real resolver client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Process/Process.h"
#include "Source/Engine/DnsParsing/DnsParsingActor.h"
#include "Source/Engine/DnsParsing/DnsQuestions.h"
#include "Tests/Source/Core/Events/FieldEvent.h"
#include "Tests/Source/Core/Events/RecordingBus.h"

namespace {

using Actors::DnsParsingActor;
using Bytes = std::vector<std::uint8_t>;

// A query header: id 0x1234, recursion desired, the given counts.
Bytes Header(std::uint16_t questions, std::uint16_t answers = 0, std::uint16_t authorities = 0,
             std::uint16_t additional = 0, bool response = false) {
  return {0x12,
          0x34,
          static_cast<std::uint8_t>(response ? 0x81 : 0x01),
          0x00,
          static_cast<std::uint8_t>(questions >> 8),
          static_cast<std::uint8_t>(questions),
          static_cast<std::uint8_t>(answers >> 8),
          static_cast<std::uint8_t>(answers),
          static_cast<std::uint8_t>(authorities >> 8),
          static_cast<std::uint8_t>(authorities),
          static_cast<std::uint8_t>(additional >> 8),
          static_cast<std::uint8_t>(additional)};
}

// A dotted name as labels ending with the root byte.
Bytes Name(const std::string& dotted) {
  Bytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes TypeClass(std::uint16_t type, std::uint16_t questionClass = 1) {
  return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(questionClass >> 8), static_cast<std::uint8_t>(questionClass)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Query(const std::string& name, std::uint16_t type) { return Join({Header(1), Name(name), TypeClass(type)}); }

// Dotted name of `labels` labels of `length` characters each.
std::string LongName(std::size_t total) {
  std::string name;
  while (name.size() < total) {
    if (!name.empty()) name.push_back('.');
    const std::size_t room = total - name.size();
    name.append(std::min<std::size_t>(63, room), 'x');
  }
  return name;
}

struct Parsed {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<std::pair<std::string, std::uint16_t>> questions;
};

// Every question the parser reads from `message`, and the status that ended the reading.
Parsed ParseAll(const Bytes& message) {
  Parsed parsed;
  Actors::Dns::ParserState state;
  Actors::Dns::Question question;
  do {
    parsed.status = Actors::Dns::ParseData(message.data(), message.size(), &state, &question);
    if (!NT_SUCCESS(parsed.status)) break;
    parsed.questions.emplace_back(std::string(question.name, question.nameLength), question.type);
  } while (parsed.status == STATUS_MORE_ENTRIES);
  return parsed;
}

struct ParserCase {
  const char* what;
  Bytes message;
  NTSTATUS status;
  std::vector<std::pair<std::string, std::uint16_t>> questions;
};

TEST(DnsQuestions, ReadsQueriesAndRefusesWhatIsMalformedOrShort) {
  const Bytes pointerLoop = Join({Header(1), {1, 'a', 0xC0, 12}, TypeClass(1)});
  // Two questions: the second names "b" then points back at the first name.
  const Bytes compressed = Join({Header(2), Name("example.com"), TypeClass(1), {1, 'b', 0xC0, 12}, TypeClass(28)});
  const std::vector<ParserCase> cases = {
      {"A query", Query("example.com", 1), STATUS_SUCCESS, {{"example.com", 1}}},
      {"12 bytes: header only", Header(1), STATUS_INVALID_PARAMETER_2, {}},
      {"a response", Join({Header(1, 0, 0, 0, true), Name("a.com"), TypeClass(1)}), STATUS_INVALID_PARAMETER, {}},
      {"answers present", Join({Header(1, 1), Name("a.com"), TypeClass(1)}), STATUS_INVALID_PARAMETER, {}},
      {"authorities present", Join({Header(1, 0, 1), Name("a.com"), TypeClass(1)}), STATUS_INVALID_PARAMETER, {}},
      {"additional records are not checked",
       Join({Header(1, 0, 0, 3), Name("a.com"), TypeClass(1)}),
       STATUS_SUCCESS,
       {{"a.com", 1}}},
      {"no questions", Join({Header(0), Name("a.com"), TypeClass(1)}), STATUS_INVALID_PARAMETER, {}},
      {"A then MX",
       Join({Header(2), Name("a.com"), TypeClass(1), Name("b.com"), TypeClass(15)}),
       STATUS_SUCCESS,
       {{"a.com", 1}, {"b.com", 15}}},
      {"compressed second name", compressed, STATUS_SUCCESS, {{"example.com", 1}, {"b.example.com", 28}}},
      {"pointer first at offset 12", Join({Header(1), {0xC0, 12}, TypeClass(1)}), STATUS_INVALID_PARAMETER, {}},
      {"pointer loop", pointerLoop, STATUS_INVALID_PARAMETER, {}},
      {"label length 64",
       Join({Header(1), {1, 'a', 64}, Bytes(64, 'x'), {0}, TypeClass(1)}),
       STATUS_INVALID_PARAMETER,
       {}},
      {"254 characters", Query(LongName(254), 1), STATUS_SUCCESS, {{LongName(254), 1}}},
      {"255 characters", Query(LongName(255), 1), STATUS_INVALID_PARAMETER, {}},
      {"type and class missing", Join({Header(1), Name("a.com")}), STATUS_INVALID_PARAMETER_2, {}},
      {"class cut short", Join({Header(1), Name("a.com"), {0, 1, 0}}), STATUS_INVALID_PARAMETER_2, {}},
      {"label runs past the end", Join({Header(1), {5, 'a', 'b'}}), STATUS_INVALID_PARAMETER_2, {}},
      {"label ends the message", Join({Header(1), {2, 'a', 'b'}}), STATUS_INVALID_PARAMETER_2, {}},
      {"pointer without type and class",
       Join({Header(2), Name("a.com"), TypeClass(1), {0xC0, 12, 0}}),
       STATUS_INVALID_PARAMETER_2,
       {}},
      {"pointer past the end",
       Join({Header(2), Name("a.com"), TypeClass(1), {0xC0, 0xFF}, TypeClass(1)}),
       STATUS_INVALID_PARAMETER,
       {}},
      {"second question announced but missing",
       Join({Header(2), Name("a.com"), TypeClass(1)}),
       STATUS_INVALID_PARAMETER,
       {}},
  };
  for (const ParserCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed parsed = ParseAll(c.message);
    EXPECT_EQ(parsed.status, c.status);
    if (NT_SUCCESS(c.status)) EXPECT_EQ(parsed.questions, c.questions);
  }
}

TEST(DnsQuestions, TenthPointerEndsTheNameAndNinePointersAreFollowed) {
  // Offsets 12.. hold a chain: each two-byte pointer points at the next one, the last at a name.
  auto chain = [](int pointers) {
    Bytes message = Header(1);
    // The question starts with label "q", then the first pointer at offset 14, with type and class after it.
    message.insert(message.end(), {1, 'q'});
    const std::size_t first = message.size();
    message.insert(message.end(), {0xC0, 0});
    message.insert(message.end(), {0, 1, 0, 1});
    std::size_t previous = first;
    for (int i = 1; i < pointers; ++i) {
      const std::size_t at = message.size();
      message[previous + 1] = static_cast<std::uint8_t>(at);
      message.insert(message.end(), {0xC0, 0});
      previous = at;
    }
    message[previous + 1] = static_cast<std::uint8_t>(message.size());
    const Bytes tail = Name("end");
    message.insert(message.end(), tail.begin(), tail.end());
    return message;
  };
  const Parsed nine = ParseAll(chain(9));
  EXPECT_EQ(nine.status, STATUS_SUCCESS);
  ASSERT_EQ(nine.questions.size(), 1u);
  EXPECT_EQ(nine.questions[0].first, "q.end");
  EXPECT_EQ(ParseAll(chain(10)).status, STATUS_INVALID_PARAMETER);
}

TEST(DnsQuestions, AFailedNameIsClearedAndTheOffsetKept) {
  const Bytes message = Join({Header(1), {3, 'a', 'b', 'c', 0, 0}});
  std::size_t offset = Actors::Dns::kHeaderSize;
  Actors::Dns::Question question;
  EXPECT_EQ(Actors::Dns::GetName(message.data(), message.size(), &offset, &question), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(offset, Actors::Dns::kHeaderSize);
  EXPECT_EQ(question.nameLength, 0u);
  EXPECT_EQ(question.name[0], '\0');
  EXPECT_EQ(question.type, 0);
  offset = 11;
  EXPECT_EQ(Actors::Dns::GetName(message.data(), message.size(), &offset, &question), STATUS_INVALID_PARAMETER);
}

class DnsParsingActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IComponent* component = nullptr;
    ASSERT_EQ(DnsParsingActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
    void* receiver = nullptr;
    ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
    component->Release();
    actor_ = static_cast<IEventReceiver*>(receiver);
  }
  void TearDown() override {
    if (actor_ != nullptr) actor_->Release();
  }

  // Delivers a network-data event of `type` carrying `payload`, outbound unless told otherwise.
  NTSTATUS Deliver(Bytes payload, _QV_EVENT_TYPE type = 0x14800221, std::uint8_t direction = 1) {
    payload_ = std::move(payload);
    buffer_ = _SIZED_BUFFER{static_cast<std::uint32_t>(payload_.size()), payload_.data()};
    direction_ = direction;
    EventsTest::FieldEvent event(type);
    event.Put(DnsParsingActor::kContextProcessIdField, &pid_)
        .Put(DnsParsingActor::kConnectionDirectionField, &direction_)
        .Put(DnsParsingActor::kDnsDataField, &buffer_);
    _EVENTBUS_CONTEXT context{&bus_, nullptr};
    return actor_->ProcessEvent(&context, &event, 0);
  }

  // (name, type) of every request thrown so far, checking the fields every request carries.
  std::vector<std::pair<std::u16string, std::uint16_t>> Requests() {
    std::vector<std::pair<std::u16string, std::uint16_t>> out;
    for (IEvent* event : bus_.Thrown()) {
      EXPECT_EQ(event->GetEventType(), DnsParsingActor::kDnsRequestType);
      using Bus = EventsTest::RecordingBus;
      EXPECT_EQ(*Bus::Field<std::uint64_t>(event, DnsParsingActor::kContextProcessIdField), pid_);
      EXPECT_EQ(*Bus::Field<std::uint64_t>(event, DnsParsingActor::kContextThreadIdField), 0u);
      // A current time stamp: after 2020 in 100-ns ticks since 1601.
      EXPECT_GT(*Bus::Field<std::int64_t>(event, DnsParsingActor::kContextTimeStampField), 132223104000000000);
      out.emplace_back(Bus::Text(event, DnsParsingActor::kDomainNameField),
                       *Bus::Field<std::uint16_t>(event, DnsParsingActor::kRequestTypeField));
    }
    return out;
  }

  EventsTest::RecordingBus bus_;
  IEventReceiver* actor_ = nullptr;
  Bytes payload_;
  _SIZED_BUFFER buffer_{};
  std::uint8_t direction_ = 1;
  std::uint64_t pid_ = 4242;
};

TEST_F(DnsParsingActorTest, ThrowsOneRequestPerAOrAaaaQuestion) {
  const Bytes message = Join({Header(3), Name("a.example"), TypeClass(1), Name("mx.example"), TypeClass(15),
                              Name("v6.example"), TypeClass(28)});
  EXPECT_EQ(Deliver(message), STATUS_SUCCESS);
  using Request = std::pair<std::u16string, std::uint16_t>;
  EXPECT_EQ(Requests(), (std::vector<Request>{{u"a.example", 1}, {u"v6.example", 28}}));
  bus_.Clear();
  // IPv6 network data of another version is read alike.
  EXPECT_EQ(Deliver(Query("six.example", 28), 0x12000222), STATUS_SUCCESS);
  EXPECT_EQ(Requests(), (std::vector<Request>{{u"six.example", 28}}));
}

TEST_F(DnsParsingActorTest, PayloadLimitsDirectionAndNeedDecideWhetherAnythingIsRead) {
  EXPECT_EQ(Deliver(Bytes(513, 0)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Deliver(Bytes{}), STATUS_INVALID_PARAMETER);
  Bytes padded = Query("fits.example", 1);
  padded.resize(512, 0);  // trailing bytes after the last question are not read
  EXPECT_EQ(Deliver(padded), STATUS_SUCCESS);
  EXPECT_EQ(Requests().size(), 1u);
  bus_.Clear();

  EXPECT_EQ(Deliver(Query("in.example", 1), 0x14800221, 2), STATUS_SUCCESS);
  EXPECT_EQ(Deliver(Bytes(600, 0), 0x14800221, 0), STATUS_SUCCESS);  // inbound: not even checked
  EXPECT_EQ(Deliver(Header(1)), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(Deliver(Query("other.example", 1), 0x14800321), STATUS_SUCCESS);  // another family
  bus_.SetNotNeeded(DnsParsingActor::kDnsRequestType);
  EXPECT_EQ(Deliver(Query("unneeded.example", 1)), STATUS_SUCCESS);
  EXPECT_TRUE(bus_.Thrown().empty());
}

TEST_F(DnsParsingActorTest, ANameThatIsNotCleanUtf8IsNotReported) {
  EXPECT_EQ(Deliver(Join({Header(1), {3, 'a', 0xFF, 'b', 0}, TypeClass(1)})), STATUS_UNSUCCESSFUL);
  // A NUL inside a label would cut the reported name to "a".
  EXPECT_EQ(Deliver(Join({Header(1), {3, 'a', 0, 'b', 3, 'c', 'o', 'm', 0}, TypeClass(1)})), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Deliver(Query("caf\xC3\xA9.example", 1)), STATUS_SUCCESS);
  using Request = std::pair<std::u16string, std::uint16_t>;
  EXPECT_EQ(Requests(), (std::vector<Request>{{u"caf\u00E9.example", 1}}));
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Queries a real resolver client wrote, kept as captures: the names and types it was asked for.
TEST(DnsParsingRealQueries, CapturedResolverQueriesGiveTheNamesAndTypesAskedFor) {
  const std::filesystem::path folder = std::filesystem::path(QV_SOURCE_DIR) / "Tests/Fixtures/Dns";
  std::string longName(63, 'a');
  for (int i = 0; i < 20; ++i) longName += ".b";
  longName += ".example";
  const std::vector<std::pair<const char*, std::pair<std::string, std::uint16_t>>> captures = {
      {"dig-a-example.com.bin", {"example.com", 1}},
      {"dig-aaaa-www.example.org.bin", {"www.example.org", 28}},
      {"dig-mx-noedns.bin", {"mail.example.net", 15}},
      {"dig-a-long-label.bin", {longName, 1}},
  };
  for (const auto& [file, expected] : captures) {
    SCOPED_TRACE(file);
    const Bytes message = ReadFile(folder / file);
    ASSERT_FALSE(message.empty());
    const Parsed parsed = ParseAll(message);
    EXPECT_EQ(parsed.status, STATUS_SUCCESS);
    EXPECT_EQ(parsed.questions, (std::vector<std::pair<std::string, std::uint16_t>>{expected}));
  }
}

// The query `dig` sends for (name, type), caught on a local UDP socket; empty when none came.
Bytes QueryFromDig(const std::string& name, const std::string& type) {
  const int socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socketFd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  Bytes packet;
  if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    auto child = Platform::Process::Child::Spawn(
        {"dig", "@127.0.0.1", "-p", std::to_string(ntohs(address.sin_port)), "+tries=1", "+time=2", name, type});
    if (child.has_value()) {
      pollfd ready{socketFd, POLLIN, 0};
      if (poll(&ready, 1, 10000) == 1) {
        packet.resize(4096);
        const ssize_t got = recv(socketFd, packet.data(), packet.size(), 0);
        packet.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      }
      (*child)->Terminate();
      (void)(*child)->Wait();
    }
  }
  close(socketFd);
  return packet;
}

TEST(DnsParsingRealQueries, QueriesFromALiveResolverClientReachTheActorAsAskedFor) {
  if (std::system("command -v dig >/dev/null 2>&1") != 0) GTEST_SKIP() << "dig is not installed";
  EventsTest::RecordingBus bus;
  IComponent* component = nullptr;
  ASSERT_EQ(DnsParsingActor::CreateInstance(nullptr, &component), STATUS_SUCCESS);
  void* receiver = nullptr;
  ASSERT_EQ(component->QueryInterface(IEventReceiver::kInterfaceId, &receiver), STATUS_SUCCESS);
  component->Release();
  auto* actor = static_cast<DnsParsingActor*>(static_cast<IEventReceiver*>(receiver));
  const std::vector<std::pair<std::string, std::string>> asked = {
      {"example.com", "A"}, {"ipv6.example.net", "AAAA"}, {"xn--caf-dma.example", "A"}};
  std::vector<std::pair<std::u16string, std::uint16_t>> expected;
  for (const auto& [name, type] : asked) {
    SCOPED_TRACE(name);
    Bytes packet = QueryFromDig(name, type);
    ASSERT_FALSE(packet.empty()) << "no query arrived";
    _SIZED_BUFFER buffer{static_cast<std::uint32_t>(packet.size()), packet.data()};
    std::uint8_t outbound = 1;
    std::uint64_t pid = 7;
    EventsTest::FieldEvent event(0x14800221);
    event.Put(DnsParsingActor::kConnectionDirectionField, &outbound)
        .Put(DnsParsingActor::kDnsDataField, &buffer)
        .Put(DnsParsingActor::kContextProcessIdField, &pid);
    EXPECT_EQ(actor->ParseEvent(&bus, &event), STATUS_SUCCESS);
    expected.emplace_back(std::u16string(name.begin(), name.end()), type == "A" ? 1 : 28);
  }
  std::vector<std::pair<std::u16string, std::uint16_t>> seen;
  for (IEvent* event : bus.Thrown()) {
    seen.emplace_back(EventsTest::RecordingBus::Text(event, DnsParsingActor::kDomainNameField),
                      *EventsTest::RecordingBus::Field<std::uint16_t>(event, DnsParsingActor::kRequestTypeField));
  }
  EXPECT_EQ(seen, expected);
  actor->Release();
}

}  // namespace
