#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Source/Communications/Protocol/CloudProtoMessageType.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"

namespace Communications {
namespace {

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

UuidBytes Uuid(std::uint8_t first) {
  UuidBytes u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(first + i);
  return u;
}

TEST(CloudProtoMessages, SerialiseToGoldenBytesAndParseBack) {
  CloudProtoConnectV2 connect;
  connect.customerID = Uuid(0x10);
  connect.hardwareID = Uuid(0x20);
  connect.agentID = Uuid(0x30);
  connect.bootID = Uuid(0x40);
  connect.opaqueValue = 0x0102030405060708;

  CloudProtoEstablished established;
  established.type = CloudProtoEstablishedType::newAgentID;
  established.agentID = Uuid(0xA0);

  CloudProtoEvent event;
  event.txID = 0x1122334455667788;
  event.eventType = 0x10800175;
  event.eventData = {0xDE, 0xAD, 0xBE};

  CloudProtoEventAck ack;
  ack.txID = 42;

  struct Case {
    const CloudProtoMessage* message;
    std::string golden;
  } cases[] = {
      {&connect,
       "8F01 0002 00000050 101112131415161718191A1B1C1D1E1F 202122232425262728292A2B2C2D2E2F "
       "303132333435363738393A3B3C3D3E3F 404142434445464748494A4B4C4D4E4F 0102030405060708"},
      {&established, "8F02 0001 00000019 02 A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"},
      {&event, "8F03 0001 00000017 1122334455667788 10800175 DEADBE"},
      {&ack, "8F04 0001 00000010 000000000000002A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->Description());
    const Bytes bytes = c.message->allNetworkData();
    EXPECT_EQ(bytes, FromHex(c.golden));
    auto parsed = ParseMessage(c.message->magic(), bytes);
    ASSERT_TRUE(parsed.has_value()) << Describe(parsed.error());
    EXPECT_TRUE((*parsed)->Equals(*c.message));
    EXPECT_EQ(CloudProtoCommon::from(bytes)->size, bytes.size());
  }
}

TEST(CloudProtoMessages, ConnectWithoutAgentStartsWithItsHeader) {
  const Bytes bytes = CloudProtoConnectV2{}.allNetworkData();
  ASSERT_EQ(bytes.size(), 80u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), FromHex("8F01 0002 00000050"));
  EXPECT_EQ(CloudProtoConnectV2{}.networkData().PieceCount(), 1u);
}

TEST(CloudProtoMessages, EventIsAFixedPartAndAViewOfItsData) {
  CloudProtoEvent empty;
  const NetworkData pieces = empty.networkData();
  ASSERT_EQ(pieces.PieceCount(), 2u);
  EXPECT_EQ(pieces.Piece(0).size(), 20u);
  EXPECT_EQ(pieces.Piece(1).size(), 0u);
  EXPECT_EQ(empty.allNetworkData().size(), 20u);
  EXPECT_EQ(empty.common(), (CloudProtoCommon{CloudProtoMagic::event, 1, 20}));

  CloudProtoEvent event;
  event.eventData.assign(512, 0x5A);
  const NetworkData eventPieces = event.networkData();
  EXPECT_EQ(eventPieces.Piece(1).data(), event.eventData.data());  // not copied
  EXPECT_EQ(event.common().size, 532u);
}

TEST(CloudProtoMessages, EstablishedTypeByte) {
  struct Case {
    std::uint8_t type;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {0xFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.type});
    Bytes bytes = CloudProtoEstablished{}.allNetworkData();
    bytes[8] = c.type;
    auto parsed = CloudProtoEstablished::from(bytes);
    if (c.ok) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(static_cast<std::uint8_t>(parsed->type), c.type);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), MessageParseError(CloudProtoError::invalidEstablishedType(c.type)));
    }
  }
}

TEST(CloudProtoMessages, ShortBuffersNameTheRecordAndLength) {
  struct Case {
    CloudProtoMagic magic;
    std::size_t length;
    const char* record;
  } cases[] = {
      {CloudProtoMagic::connectV2, 79, "_cloudproto_connect_v2"},
      {CloudProtoMagic::established, 24, "_cloudproto_established"},
      {CloudProtoMagic::event, 19, "_cloudproto_event"},
      {CloudProtoMagic::eventAck, 15, "_cloudproto_eventack"},
      {CloudProtoMagic::eventAck, 0, "_cloudproto_eventack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const Bytes bytes(c.length, 0);
    auto parsed = ParseMessage(c.magic, bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(),
              MessageParseError(Data::Error{.typeName = c.record, .length = static_cast<std::int64_t>(c.length)}));
  }
  EXPECT_EQ(CloudProtoCommon::from(Bytes(7, 0)).error(), (Data::Error{.typeName = "_cloudproto_common", .length = 7}));
}

TEST(CloudProtoMessages, EventLengthMustMatchItsHeader) {
  CloudProtoEvent event;
  event.eventData.assign(10, 1);
  Bytes bytes = event.allNetworkData();  // 30 bytes
  bytes[7] = 31;
  EXPECT_EQ(CloudProtoEvent::from(bytes).error(), MessageParseError(CloudProtoError::invalidDataLength(30)));
  bytes[7] = 30;
  bytes.push_back(0);  // one byte more than the header says
  EXPECT_EQ(CloudProtoEvent::from(bytes).error(), MessageParseError(CloudProtoError::invalidDataLength(31)));
}

TEST(CloudProtoMessages, FixedSizeMessagesIgnoreTrailingBytesAndUncheckedHeaders) {
  CloudProtoEstablished established;
  established.agentID = Uuid(1);
  Bytes bytes = established.allNetworkData();
  bytes.push_back(0x77);
  bytes[0] = 0x12;  // magic and version are not checked by the parsers
  bytes[3] = 0x09;
  auto parsed = CloudProtoEstablished::from(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, established);
}

TEST(CloudProtoMessages, EqualityIsFieldByField) {
  CloudProtoEvent a;
  a.txID = 1;
  a.eventData = {1, 2};
  CloudProtoEvent b = a;
  EXPECT_TRUE(a.Equals(b));
  b.eventData[1] = 3;
  EXPECT_FALSE(a.Equals(b));
  CloudProtoEventAck ack;
  ack.txID = 1;
  EXPECT_FALSE(ack.Equals(a));
  EXPECT_NE(CloudProtoError::invalidChecksum({1}, {2}), CloudProtoError::invalidChecksum({1}, {3}));
  EXPECT_EQ(Describe(CloudProtoError::invalidChecksum({0xAB, 0x01}, {0x0C})),
            "invalidChecksum(advertised: AB01, computed: 0C)");
}

// Registers a parser for a large-file type and parses through it; ends the process with the number of
// checks that failed, each named on standard error.
[[noreturn]] void RegisterAParserAndParseThroughIt() {
  int failed = 0;
  const auto check = [&](bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "failed: %s\n", what);
    ++failed;
  };
  const CloudProtoParser parser = [](ByteView) -> MessageParseResult {
    return std::unexpected(CloudProtoError::invalidPayloadSize(7));
  };
  check(!RegisterMessageParser(static_cast<CloudProtoMagic>(0x1234), parser, 100), "a magic outside the table");
  check(!RegisterMessageParser(CloudProtoMagic::lfoGetOK, parser, 11), "a limit below the fixed size");
  check(RegisterMessageParser(CloudProtoMagic::lfoGetOK, parser, 1 << 20), "the registration");
  check(messageType(CloudProtoMagic::lfoGetOK)->maxSize == 1u << 20, "the registered limit");
  const auto parsed = ParseMessage(CloudProtoMagic::lfoGetOK, Bytes(12, 0));
  check(!parsed && parsed.error() == MessageParseError(CloudProtoError::invalidPayloadSize(7)),
        "a parse through the registered parser");
  std::fflush(stderr);
  std::_Exit(failed);
}

TEST(CloudProtoMagicTable, TypesSizesAndLargeFileRegistration) {
  struct Case {
    std::uint16_t magic;
    const char* name;
    std::uint16_t version;
    std::uint32_t fixedSize;
    bool parsedHere;
  } cases[] = {
      {0x8F01, "CloudProtoConnectV2", 2, 80, true}, {0x8F02, "CloudProtoEstablished", 1, 25, true},
      {0x8F03, "CloudProtoEvent", 1, 20, true},     {0x8F04, "CloudProtoEventAck", 1, 16, true},
      {0x3E01, "LFOPutConnect", 1, 44, false},      {0x3E07, "LFOPutPayload", 1, 29, false},
      {0x9F02, "LFOGetOK", 1, 12, false},           {0x9F03, "LFOGetFailure", 1, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto type = messageType(static_cast<CloudProtoMagic>(c.magic));
    ASSERT_TRUE(type.has_value());
    EXPECT_STREQ(type->name, c.name);
    EXPECT_EQ(type->version, c.version);
    EXPECT_EQ(type->fixedSize, c.fixedSize);
    EXPECT_EQ(type->parser != nullptr, c.parsedHere);
  }
  EXPECT_FALSE(messageType(static_cast<CloudProtoMagic>(0x1234)).has_value());
  EXPECT_EQ(ParseMessage(static_cast<CloudProtoMagic>(0x1234), Bytes(16, 0)).error(),
            MessageParseError(CloudProtoError::invalidMagic(0x1234)));
  // A large-file type without its parser is refused the same way.
  EXPECT_EQ(ParseMessage(CloudProtoMagic::lfoGetFailure, Bytes(16, 0)).error(),
            MessageParseError(CloudProtoError::invalidMagic(0x9F03)));
  // A registration lasts as long as the process: it is made in a child, so the table stays as it was
  // for every later test (this one run again included).
  EXPECT_EXIT(RegisterAParserAndParseThroughIt(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Communications
