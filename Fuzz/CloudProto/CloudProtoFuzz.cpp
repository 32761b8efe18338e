// Feeds arbitrary bytes to every cloud message parser and to the receive framing. A message that
// parses must serialise to bytes that parse back to an equal message.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Protocol/CloudReceive.h"
#include "Tests/Source/Communications/Protocol/ScriptedStream.h"

namespace {

using namespace Communications;

void CheckRoundTrip(const CloudProtoMessage& message) {
  auto again = ParseMessage(message.magic(), message.allNetworkData());
  if (!again || !(*again)->Equals(message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  for (CloudProtoMagic magic :
       {CloudProtoMagic::connectV2, CloudProtoMagic::established, CloudProtoMagic::event, CloudProtoMagic::eventAck}) {
    if (auto parsed = ParseMessage(magic, input)) CheckRoundTrip(**parsed);
  }
  (void)CloudProtoCommon::from(input);

  auto stream = std::make_shared<Testing::ScriptedStream>(Bytes(data, data + size));
  for (int i = 0; i < 64; ++i) {
    bool more = false;
    receiveHeader(stream, 0, [&](ReceiveResult result) {
      if (result) {
        CheckRoundTrip(**result);
        more = true;
      }
    });
    if (!more) break;
  }
  return 0;
}
