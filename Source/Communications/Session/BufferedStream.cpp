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
  const std::size_t wanted = std::max<std::size_t>(minLength, 1);
  std::size_t buffered = 0;
  bool servable = false;
  {
    std::lock_guard lock(state_->lock);
    buffered = state_->Buffered();
    servable = buffered >= wanted || state_->atEOF;
  }
  if (servable) {
    Serve(state_, maxLength, completion);
    return;
  }
  if (wanted > kChunk) {
    readLarge(buffered, wanted, std::max(maxLength, wanted), timeoutSeconds, std::move(completion));
    return;
  }
  // Ask the stream for what is missing at least, and whatever else has arrived up to a chunk. A read
  // that fails or times out consumes nothing here either: the buffered bytes stay for the next read.
  const std::size_t missing = wanted - buffered;
  stream_->readData(
      missing, kChunk, timeoutSeconds,
      [state = state_, maxLength, completion = std::move(completion)](
          std::optional<std::vector<std::uint8_t>> data, bool atEOF, std::optional<Platform::Tls::Error> error) {
        {
          std::lock_guard lock(state->lock);
          // The served bytes go before new ones come in: what stays is less than one read asks for.
          state->buffer.erase(state->buffer.begin(), state->buffer.begin() + static_cast<std::ptrdiff_t>(state->start));
          state->start = 0;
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

void BufferedStream::readLarge(std::size_t buffered, std::size_t minLength, std::size_t maxLength,
                               double timeoutSeconds, Platform::Tls::ReadCompletion completion) {
  stream_->readData(
      minLength - buffered, maxLength - buffered, timeoutSeconds,
      [state = state_, completion = std::move(completion)](std::optional<std::vector<std::uint8_t>> data, bool atEOF,
                                                           std::optional<Platform::Tls::Error> error) {
        if (error) {
          // The buffered bytes stay for the next read. Part of a large read that came with the error is
          // dropped: it would be as large as the read, and the stream that failed gives no more after it.
          completion(std::nullopt, false, std::move(error));
          return;
        }
        std::vector<std::uint8_t> out;
        {
          std::lock_guard lock(state->lock);
          out.assign(state->buffer.begin() + static_cast<std::ptrdiff_t>(state->start), state->buffer.end());
          state->buffer.clear();
          state->start = 0;
          if (atEOF) state->atEOF = true;
        }
        if (out.empty() && data) {
          out = std::move(*data);
        } else if (data) {
          out.insert(out.end(), data->begin(), data->end());
        }
        if (out.empty()) {
          completion(std::nullopt, atEOF, std::nullopt);
        } else {
          completion(std::move(out), atEOF, std::nullopt);
        }
      });
}

void BufferedStream::writeData(std::vector<std::uint8_t> data, double timeoutSeconds,
                               Platform::Tls::WriteCompletion completion) {
  stream_->writeData(std::move(data), timeoutSeconds, std::move(completion));
}

std::optional<Platform::Tls::Endpoint> BufferedStream::localEndpoint() const { return stream_->localEndpoint(); }

std::size_t BufferedStream::capacity() const {
  std::lock_guard lock(state_->lock);
  return state_->buffer.capacity();
}

}  // namespace Communications
