// Feeds arbitrary bytes to every large-file message parser (put and get). A message that parses must
// serialise to bytes that parse back to an equal message (payload messages: to the same bytes).

#include <cstdint>
#include <cstdlib>

#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"
#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"
#include "Source/Actors/LFO/Protocol/PieceStream.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"

namespace {

using namespace Communications;

void CheckRoundTrip(const CloudProtoMessage& message) {
  const Bytes wire = message.allNetworkData();
  auto again = ParseMessage(message.magic(), wire);
  if (!again) std::abort();
  if (message.magic() == CloudProtoMagic::lfoPutPayload) {
    // Pieces pulled one by one give the same bytes as the joined encoding.
    Bytes pulled;
    auto pieces = LFO::MessagePieces(message);
    for (auto piece = pieces->next(); piece && *piece; piece = pieces->next()) {
      pulled.insert(pulled.end(), (*piece)->begin(), (*piece)->end());
    }
    if (pulled != wire || (*again)->allNetworkData() != wire) std::abort();
  } else if (!(*again)->Equals(message)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LFO::RegisterLFOMessageParsers();
  const ByteView input(data, size);
  for (CloudProtoMagic magic :
       {CloudProtoMagic::lfoPutConnect, CloudProtoMagic::lfoPutConnectReplyOK, CloudProtoMagic::lfoPutRequest,
        CloudProtoMagic::lfoPutResponseOK, CloudProtoMagic::lfoPutResponseRetry,
        CloudProtoMagic::lfoPutResponseUnneeded, CloudProtoMagic::lfoPutPayload, CloudProtoMagic::lfoPutPayloadResponse,
        CloudProtoMagic::lfoGetRequest, CloudProtoMagic::lfoGetOK, CloudProtoMagic::lfoGetFailure}) {
    if (auto parsed = ParseMessage(magic, input)) CheckRoundTrip(**parsed);
  }
  return 0;
}
