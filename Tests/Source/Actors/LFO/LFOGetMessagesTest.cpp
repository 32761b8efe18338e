// The get protocol's three messages: exact bytes, round trips, and the size check against the header.

#include <gtest/gtest.h>

#include <variant>

#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"

namespace {

using namespace LFO;
using Communications::CloudProtoError;

TEST(LFOGetMessages, EncodeToTheirExactBytesAndParseBack) {
  LFOGetRequest request;
  request.agentId.fill(0x5A);
  request.offset = 0x10;
  request.path = {'x', '.', 'p', 'k', 'g'};
  Bytes expected = {0x9F, 0x01, 0, 1, 0, 0, 0, 33};
  expected.insert(expected.end(), 16, 0x5A);
  for (int b : std::initializer_list<int>{0, 0, 0, 0x10, 'x', '.', 'p', 'k', 'g'})
    expected.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(request.allNetworkData(), expected);
  EXPECT_EQ(*LFOGetRequest::from(expected), request);

  LFOGetOK empty;
  EXPECT_EQ(empty.allNetworkData(), (Bytes{0x9F, 0x02, 0, 1, 0, 0, 0, 12, 0, 0, 0, 0}));
  EXPECT_EQ(LFOGetOK::from(empty.allNetworkData())->data, Bytes{});

  LFOGetFailure failure;
  failure.errorCode = 0x0203;
  failure.errorMessage = {'n', 'o'};
  const Bytes failureBytes = {0x9F, 0x03, 0, 1, 0, 0, 0, 18, 2, 3, 0, 0, 0, 0, 0, 0, 'n', 'o'};
  EXPECT_EQ(failure.allNetworkData(), failureBytes);
  Bytes reservedSet = failureBytes;
  reservedSet[12] = 0xFF;  // reserved words are not read
  EXPECT_EQ(*LFOGetFailure::from(reservedSet), failure);
}

TEST(LFOGetMessages, TheBufferMustBeTheHeadersSize) {
  LFOGetOK ok;
  ok.data = Bytes(8, 1);
  Bytes wire = ok.allNetworkData();  // message_size 20
  wire.pop_back();
  const auto parsed = LFOGetOK::from(wire);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(std::get<CloudProtoError>(parsed.error()), CloudProtoError::invalidDataLength(19));

  const auto shortRequest = LFOGetRequest::from(Bytes(27, 0));
  ASSERT_FALSE(shortRequest.has_value());
  EXPECT_EQ(std::get<Data::Error>(shortRequest.error()).typeName, "_lfo_get_request");
}

}  // namespace
