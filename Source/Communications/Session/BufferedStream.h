#pragma once
// Reads of a stream served from a buffer: each read from the stream asks for as much as has arrived (up
// to a chunk), and later reads are answered from what is left before the stream is read again. A read
// whose bytes are already buffered completes at once on the caller's thread; the others complete on the
// stream's completion queue. Framing one message then costs no thread hand-off when its bytes came in
// with the ones before it. Writes and the local address go straight to the stream.
//
// One read at a time (the framing issues the next read from the completion of the one before).
//
// The buffer holds at most about two chunks, whatever the peer sends: bytes already served are dropped
// before the stream is read again, and a read of more than a chunk takes the stream's bytes straight
// into its answer instead of through the buffer, so a large message leaves no large buffer behind.

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Tls/ByteStream.h"

namespace Communications {

class BufferedStream final : public Platform::Tls::ByteStream {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;

  explicit BufferedStream(std::shared_ptr<Platform::Tls::ByteStream> stream);

  void readData(std::size_t minLength, std::size_t maxLength, double timeoutSeconds,
                Platform::Tls::ReadCompletion completion) override;
  void writeData(std::vector<std::uint8_t> data, double timeoutSeconds,
                 Platform::Tls::WriteCompletion completion) override;
  std::optional<Platform::Tls::Endpoint> localEndpoint() const override;

  // Bytes the buffer has room for: what it keeps in memory between reads.
  std::size_t capacity() const;

 private:
  struct State {
    std::mutex lock;
    std::vector<std::uint8_t> buffer;
    std::size_t start = 0;  // first unread byte of `buffer`
    bool atEOF = false;
    std::size_t Buffered() const { return buffer.size() - start; }
  };

  // Completes `completion` from the buffer: up to maxLength bytes (caller holds no lock).
  static void Serve(const std::shared_ptr<State>& state, std::size_t maxLength,
                    const Platform::Tls::ReadCompletion& completion);
  // A read of more than a chunk: what is buffered followed by the stream's bytes, which never enter the
  // buffer.
  void readLarge(std::size_t buffered, std::size_t minLength, std::size_t maxLength, double timeoutSeconds,
                 Platform::Tls::ReadCompletion completion);

  std::shared_ptr<Platform::Tls::ByteStream> stream_;
  std::shared_ptr<State> state_;
};

}  // namespace Communications
