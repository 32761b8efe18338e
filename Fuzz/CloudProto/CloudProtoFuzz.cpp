// Feeds arbitrary bytes to every cloud message parser and to the receive framing. A message that
// parses must serialise to bytes that parse back to an equal message.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Source/Communications/Protocol/CloudProtoMessages.h"
#include "Source/Communications/Protocol/CloudReceive.h"

namespace {

using namespace Communications;

// A stream over the fuzz input that completes reads at once.
class InputStream : public Platform::Tls::ByteStream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void readData(std::size_t minLength, std::size_t maxLength, double, Platform::Tls::ReadCompletion done) override {
    const std::size_t available = size_ - offset_;
    if (available < minLength) {
      offset_ = size_;
      return done(std::nullopt, true, std::nullopt);
    }
    const std::size_t n = available < maxLength ? available : maxLength;
    Bytes out(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    done(std::move(out), false, std::nullopt);
  }
  void writeData(Bytes, double, Platform::Tls::WriteCompletion done) override { done(std::nullopt); }
  std::optional<Platform::Tls::Endpoint> localEndpoint() const override { return std::nullopt; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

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

  auto stream = std::make_shared<InputStream>(data, size);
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
