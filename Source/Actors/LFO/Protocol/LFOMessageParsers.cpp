#include "Source/Actors/LFO/Protocol/LFOMessageParsers.h"

#include <mutex>

#include "Source/Actors/LFO/Protocol/LFOGetMessages.h"
#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"
#include "Source/Communications/Protocol/CloudProtoMessageType.h"

namespace LFO {

namespace {

template <class T>
Communications::MessageParseResult Parse(ByteView wholeMessage) {
  auto parsed = T::from(wholeMessage);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::make_unique<T>(std::move(*parsed));
}

// Answers that carry no variable part are small; extra bytes after their fields are ignored.
constexpr std::uint32_t kMaxFixedAnswer = 4096;

}  // namespace

void RegisterLFOMessageParsers() {
  static std::once_flag once;
  std::call_once(once, [] {
    using Communications::RegisterMessageParser;
    RegisterMessageParser(CloudProtoMagic::lfoPutConnect, &Parse<LFOPutConnect>, kMaxFixedAnswer);
    RegisterMessageParser(CloudProtoMagic::lfoPutConnectReplyOK, &Parse<LFOPutConnectReplyOK>, kMaxFixedAnswer);
    RegisterMessageParser(CloudProtoMagic::lfoPutRequest, &Parse<LFOPutRequest>,
                          LFOPutRequest::kFixedSize + kMaxNameBytes);
    RegisterMessageParser(CloudProtoMagic::lfoPutResponseOK, &Parse<LFOPutResponseOK>, kMaxFixedAnswer);
    RegisterMessageParser(CloudProtoMagic::lfoPutResponseRetry, &Parse<LFOPutResponseRetry>, kMaxFixedAnswer);
    RegisterMessageParser(CloudProtoMagic::lfoPutResponseUnneeded, &Parse<LFOPutResponseUnneeded>, kMaxFixedAnswer);
    RegisterMessageParser(CloudProtoMagic::lfoPutPayload, &Parse<LFOPutPayload>,
                          LFOPutPayload::kFixedSize + kMaxReceivedPayload + 32);
    RegisterMessageParser(CloudProtoMagic::lfoPutPayloadResponse, &Parse<LFOPutPayloadResponse>, kMaxFixedAnswer);
    RegisterMessageParser(CloudProtoMagic::lfoGetRequest, &Parse<LFOGetRequest>,
                          LFOGetRequest::kFixedSize + kMaxNameBytes);
    RegisterMessageParser(CloudProtoMagic::lfoGetOK, &Parse<LFOGetOK>, LFOGetOK::kFixedSize + kMaxGetData);
    RegisterMessageParser(CloudProtoMagic::lfoGetFailure, &Parse<LFOGetFailure>,
                          LFOGetFailure::kFixedSize + kMaxNameBytes);
  });
}

}  // namespace LFO
