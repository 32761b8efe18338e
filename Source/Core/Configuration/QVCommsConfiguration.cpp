#include "Source/Core/Configuration/QVCommsConfiguration.h"

#include "Source/Core/Strings/Utf.h"

using ConfigurationManager::CountedText;

namespace {

constexpr std::uint32_t kLogSizeMask = 0xFFF;
constexpr std::uint32_t kLogSizeUnit = 2048;

// A wide counted text of the configuration as UTF-8; nullopt when it is not valid UTF-16.
std::optional<std::string> Utf8Of(const CountedText& text) {
  std::u16string units(text.WideUnits(), u'\0');
  for (std::uint32_t i = 0; i < units.size(); ++i) units[i] = text.WideAt(i);
  std::size_t bytes = 0;
  if (!NT_SUCCESS(QvUtf16ToUtf8(units.data(), units.size(), nullptr, 0, &bytes))) return std::nullopt;
  std::string utf8(bytes, '\0');
  if (!NT_SUCCESS(QvUtf16ToUtf8(units.data(), units.size(), utf8.data(), utf8.size(), &bytes))) return std::nullopt;
  utf8.resize(bytes);
  return utf8;
}

}  // namespace

std::shared_ptr<QVCommsCertificateInfo> QVCommsCertificateInfo::initWithLength(std::uint64_t length,
                                                                               std::uint64_t chainDepth,
                                                                               std::vector<std::uint8_t> sha256) {
  return std::make_shared<QVCommsCertificateInfo>(Key{}, length, chainDepth, std::move(sha256));
}

std::shared_ptr<QVCommsDnsFallbackList> QVCommsDnsFallbackList::initWithHostname(std::string hostname,
                                                                                 std::vector<std::string> ipAddresses) {
  return std::make_shared<QVCommsDnsFallbackList>(Key{}, std::move(hostname), std::move(ipAddresses));
}

std::uint64_t QVCommsDnsFallbackList::index() const {
  std::lock_guard guard(lock_);
  return index_;
}

void QVCommsDnsFallbackList::setIndex(std::uint64_t index) {
  std::lock_guard guard(lock_);
  index_ = index;
}

std::optional<std::string> QVCommsDnsFallbackList::next() {
  std::lock_guard guard(lock_);
  // Without addresses there is nothing to rotate through (and no modulus to take).
  if (ipAddresses_.empty()) return std::nullopt;
  index_ = (index_ + 1) % ipAddresses_.size();
  return ipAddresses_[index_];
}

void QVCommsDnsFallbackList::reset() { setIndex(0); }

std::optional<std::string> QVCommsDnsFallbackList::ipAddressForIndex(std::uint64_t index) {
  std::lock_guard guard(lock_);
  if (index >= ipAddresses_.size()) return std::nullopt;
  index_ = index;
  return ipAddresses_[index_];
}

std::shared_ptr<QVCommsConfiguration> QVCommsConfiguration::initWithConfiguration(
    const ConfigurationManager::ConfigReader& configuration, const ConfigurationManager::ConfigurableEntry& singleton) {
  ConfigurationManager::CommunicationRecord record;
  if (!NT_SUCCESS(configuration.ReadCommunicationRecord(singleton, &record))) return nullptr;
  auto comms = std::make_shared<QVCommsConfiguration>(Key{});
  comms->version_ = record.version;
  comms->flags_ = record.flags;
  comms->maxLogSize_ = (record.logSize & kLogSizeMask) * kLogSizeUnit;
  std::optional<std::string> host = Utf8Of(record.hostName);
  if (!host) return nullptr;
  comms->terminalServerHostname_ = std::move(*host);
  comms->terminalServerPort_ = record.port;

  for (std::uint32_t i = 0; i < record.certificateCount; ++i) {
    ConfigurationManager::CertificatePin pin;
    if (!NT_SUCCESS(configuration.ReadCertificatePin(record, i, &pin))) return nullptr;
    std::vector<std::uint8_t> digest(pin.digest, pin.digest + (pin.digest != nullptr ? pin.digestLength : 0));
    comms->certificates_.push_back(
        QVCommsCertificateInfo::initWithLength(pin.certificateLength, pin.chainDepth, std::move(digest)));
  }

  for (std::uint32_t i = 0; i < record.dnsFallbackCount; ++i) {
    ConfigurationManager::DnsFallback fallback;
    if (!NT_SUCCESS(configuration.ReadDnsFallback(record, i, &fallback))) return nullptr;
    std::optional<std::string> name = Utf8Of(fallback.hostName);
    if (!name) return nullptr;
    std::vector<std::string> addresses;
    for (std::uint32_t a = 0; a < fallback.addressCount; ++a) {
      CountedText text;
      if (!NT_SUCCESS(configuration.ReadDnsAddress(fallback, a, &text))) return nullptr;
      std::optional<std::string> address = Utf8Of(text);
      if (!address) return nullptr;
      addresses.push_back(std::move(*address));
    }
    // A host named twice keeps its last list.
    comms->dnsFallbacks_[*name] = QVCommsDnsFallbackList::initWithHostname(*name, std::move(addresses));
  }
  return comms;
}

std::optional<std::string> QVCommsConfiguration::nextFallbackAddressForHostname(const std::string& hostname) const {
  const auto found = dnsFallbacks_.find(hostname);
  if (found == dnsFallbacks_.end() || found->second == nullptr) return std::nullopt;
  return found->second->next();
}

void QVCommsConfiguration::resetFallbackAddressForHostname(const std::string& hostname) const {
  const auto found = dnsFallbacks_.find(hostname);
  if (found != dnsFallbacks_.end() && found->second != nullptr) found->second->reset();
}
