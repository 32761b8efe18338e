#pragma once
// A byte stream over a fixed script of bytes, completing every read at once: it delivers what the
// script holds, reports the end when the script runs out, or a scripted error.

#include <algorithm>
#include <optional>
#include <vector>

#include "Platform/Tls/ByteStream.h"

namespace Communications::Testing {

class ScriptedStream : public Platform::Tls::ByteStream {
 public:
  explicit ScriptedStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // Every read after the script's bytes are used up fails with this error instead of reporting the end.
  std::optional<Platform::Tls::Error> errorAtEnd;
  // When set, a read delivers no data, no end and no error.
  bool deliverNothing = false;
  std::optional<Platform::Tls::Endpoint> endpoint;

  std::vector<std::size_t> readLengths;  // minLength of every read issued

  void readData(std::size_t minLength, std::size_t maxLength, double,
                Platform::Tls::ReadCompletion completion) override {
    readLengths.push_back(minLength);
    if (deliverNothing) return completion(std::nullopt, false, std::nullopt);
    const std::size_t available = bytes_.size() - offset_;
    if (available >= minLength) {
      const std::size_t n = std::min(available, maxLength);
      std::vector<std::uint8_t> out(bytes_.begin() + offset_, bytes_.begin() + offset_ + n);
      offset_ += n;
      return completion(std::move(out), false, std::nullopt);
    }
    if (errorAtEnd) return completion(std::nullopt, false, errorAtEnd);
    // The stream ends: the rest comes with the end-of-stream flag.
    std::vector<std::uint8_t> rest(bytes_.begin() + offset_, bytes_.end());
    offset_ = bytes_.size();
    completion(rest.empty() ? std::nullopt : std::optional(std::move(rest)), true, std::nullopt);
  }

  void writeData(std::vector<std::uint8_t> data, double, Platform::Tls::WriteCompletion completion) override {
    written.insert(written.end(), data.begin(), data.end());
    completion(std::nullopt);
  }

  std::optional<Platform::Tls::Endpoint> localEndpoint() const override { return endpoint; }

  std::vector<std::uint8_t> written;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace Communications::Testing
