#pragma once
// The cloud communication settings of a configuration, for the object layer: read from the
// communication record of the cloud communication singleton, with its pinned certificates and the
// fixed addresses to try per host name when the name cannot be resolved.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Source/Core/Configuration/ConfigReader.h"

// One pinned certificate.
class QVCommsCertificateInfo {
  struct Key {};

 public:
  QVCommsCertificateInfo(Key, std::uint64_t length, std::uint64_t chainDepth, std::vector<std::uint8_t> sha256)
      : length_(length), chainDepth_(chainDepth), sha256_(std::move(sha256)) {}

  // Copies the digest.
  static std::shared_ptr<QVCommsCertificateInfo> initWithLength(std::uint64_t length, std::uint64_t chainDepth,
                                                                std::vector<std::uint8_t> sha256);

  std::uint64_t length() const { return length_; }
  std::uint64_t chainDepth() const { return chainDepth_; }
  const std::vector<std::uint8_t>& sha256() const { return sha256_; }

 private:
  std::uint64_t length_;
  std::uint64_t chainDepth_;
  std::vector<std::uint8_t> sha256_;
};

// The addresses of one host name, tried in turn. Safe to use from several threads.
class QVCommsDnsFallbackList {
  struct Key {};

 public:
  QVCommsDnsFallbackList(Key, std::string hostname, std::vector<std::string> ipAddresses)
      : hostname_(std::move(hostname)), ipAddresses_(std::move(ipAddresses)) {}

  static std::shared_ptr<QVCommsDnsFallbackList> initWithHostname(std::string hostname,
                                                                  std::vector<std::string> ipAddresses);

  const std::string& hostname() const { return hostname_; }
  const std::vector<std::string>& ipAddresses() const { return ipAddresses_; }
  std::uint64_t index() const;
  void setIndex(std::uint64_t index);

  // Advances the index (wrapping after the last address) and returns the address there; nullopt for a
  // list without addresses.
  std::optional<std::string> next();
  void reset();
  // Moves the index to `index` and returns that address; nullopt (index unchanged) outside the list.
  std::optional<std::string> ipAddressForIndex(std::uint64_t index);

 private:
  const std::string hostname_;
  const std::vector<std::string> ipAddresses_;
  mutable std::mutex lock_;
  std::uint64_t index_ = 0;
};

class QVCommsConfiguration {
  struct Key {};

 public:
  explicit QVCommsConfiguration(Key) {}

  // Reads the communication record of `singleton` (the cloud communication singleton's entry) through
  // `configuration`, which bounds every link. Nil when the record does not read, or a host name or
  // address is not valid UTF-16.
  static std::shared_ptr<QVCommsConfiguration> initWithConfiguration(
      const ConfigurationManager::ConfigReader& configuration,
      const ConfigurationManager::ConfigurableEntry& singleton);

  std::uint32_t version() const { return version_; }
  std::uint32_t flags() const { return flags_; }
  // The record's 12-bit log size times 2048; 0 when not set.
  std::uint32_t maxLogSize() const { return maxLogSize_; }
  const std::string& terminalServerHostname() const { return terminalServerHostname_; }
  std::uint16_t terminalServerPort() const { return terminalServerPort_; }
  const std::vector<std::shared_ptr<QVCommsCertificateInfo>>& certificates() const { return certificates_; }
  const std::map<std::string, std::shared_ptr<QVCommsDnsFallbackList>>& dnsFallbacks() const { return dnsFallbacks_; }
  void setDnsFallbacks(std::map<std::string, std::shared_ptr<QVCommsDnsFallbackList>> fallbacks) {
    dnsFallbacks_ = std::move(fallbacks);
  }

  // The next address of the host's fallback list; nullopt when the host has none.
  std::optional<std::string> nextFallbackAddressForHostname(const std::string& hostname) const;
  void resetFallbackAddressForHostname(const std::string& hostname) const;

 private:
  std::uint32_t version_ = 0;
  std::uint32_t flags_ = 0;
  std::uint32_t maxLogSize_ = 0;
  std::string terminalServerHostname_;
  std::uint16_t terminalServerPort_ = 0;
  std::vector<std::shared_ptr<QVCommsCertificateInfo>> certificates_;
  std::map<std::string, std::shared_ptr<QVCommsDnsFallbackList>> dnsFallbacks_;
};
