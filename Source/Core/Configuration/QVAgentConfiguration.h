#pragma once
// The identity of the embedded default configuration, for the object layer: the first five header
// words of the embedded blob, copied once per process.

#include <cstdint>

class QVAgentConfiguration {
 public:
  // The process's one instance, made at the first call.
  static const QVAgentConfiguration& shared();

  std::uint32_t magic() const { return magic_; }
  std::uint32_t version() const { return version_; }
  std::uint32_t baseID() const { return baseID_; }
  std::uint32_t buildID() const { return buildID_; }
  std::uint32_t platformID() const { return platformID_; }

 private:
  QVAgentConfiguration();

  std::uint32_t magic_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t baseID_ = 0;
  std::uint32_t buildID_ = 0;
  std::uint32_t platformID_ = 0;
};
