#include "Source/Communications/Session/BufferedStream.h"

#include <algorithm>

namespace Communications {

BufferedStream::BufferedStream(std::shared_ptr<Platform::Tls::ByteStream> stream)
    : stream_(std::move(stream)), state_(std::make_shared<State>()) {}

void BufferedStream::Serve(const std::shared_ptr<State>& state, std::size_t maxLength,
                           const Platform::Tls::ReadCompletion& completion) {
  std::vector<std::uint8_t> data;
  bool atEOF = false;
  {
    std::lock_guard lock(state->lock);
    const std::size_t take = std::min(maxLength, state->Buffered());
    const auto from = state->buffer.begin() + static_cast<std::ptrdiff_t>(state->start);
    data.assign(from, from + static_cast<std::ptrdiff_t>(take));
    state->start += take;
    if (state->start == state->buffer.size()) {
      state->buffer.clear();
      state->start = 0;
    }
    atEOF = state->atEOF && state->Buffered() == 0;
  }
  if (data.empty()) {
    completion(std::nullopt, atEOF, std::nullopt);
  } else {
    completion(std::move(data), atEOF, std::nullopt);
  }
}

void BufferedStream::readData(std::size_t minLength, std::size_t maxLength, double timeoutSeconds,
                              Platform::Tls::ReadCompletion completion) {
  std::size_t missing = 0;
  {
    std::lock_guard lock(state_->lock);
    const std::size_t buffered = state_->Buffered();
    if (buffered >= std::max<std::size_t>(minLength, 1) || state_->atEOF) {
      missing = 0;
    } else {
      missing = std::max<std::size_t>(minLength, 1) - buffered;
    }
  }
  if (missing == 0) {
    Serve(state_, maxLength, completion);
    return;
  }
  // Ask the stream for what is missing at least, and whatever else has arrived up to a chunk. A read
  // that fails or times out consumes nothing here either: the buffered bytes stay for the next read.
  stream_->readData(
      missing, std::max(kChunk, missing), timeoutSeconds,
      [state = state_, maxLength, completion = std::move(completion)](
          std::optional<std::vector<std::uint8_t>> data, bool atEOF, std::optional<Platform::Tls::Error> error) {
        {
          std::lock_guard lock(state->lock);
          if (data) state->buffer.insert(state->buffer.end(), data->begin(), data->end());
          if (atEOF) state->atEOF = true;
        }
        if (error) {
          completion(std::nullopt, false, std::move(error));
          return;
        }
        Serve(state, maxLength, completion);
      });
}

void BufferedStream::writeData(std::vector<std::uint8_t> data, double timeoutSeconds,
                               Platform::Tls::WriteCompletion completion) {
  stream_->writeData(std::move(data), timeoutSeconds, std::move(completion));
}

std::optional<Platform::Tls::Endpoint> BufferedStream::localEndpoint() const { return stream_->localEndpoint(); }

}  // namespace Communications
