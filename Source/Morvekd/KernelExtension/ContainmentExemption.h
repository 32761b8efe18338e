#pragma once
// A scoped exemption from network containment for one remote IPv4 TCP port: while it exists, the kernel
// lets name lookups and that port through. Exemptions are counted per port (and for DNS) in the process:
// the kernel is asked to allow on the first holder and to disallow only when the last holder lets go, so
// ending one session never cuts another that still needs the same exemption.
//
// Must not be created or destroyed on the gateway's agent queue.

#include <cstdint>
#include <memory>

class KernelExtension;

class ContainmentExemption {
 public:
  static constexpr std::uint8_t kFamilyIPv4 = 2;

  explicit ContainmentExemption(std::uint16_t port);
  ContainmentExemption(std::uint16_t port, std::shared_ptr<KernelExtension> gateway);
  ~ContainmentExemption();
  ContainmentExemption(const ContainmentExemption&) = delete;
  ContainmentExemption& operator=(const ContainmentExemption&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void allowDNSAndHTTPS(std::uint16_t port);
  void disallowDNSAndHTTPS(std::uint16_t port);
  bool isContained();

  std::uint16_t port_;
  std::shared_ptr<KernelExtension> gateway_;
};
