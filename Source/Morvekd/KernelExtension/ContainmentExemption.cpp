#include "Source/Morvekd/KernelExtension/ContainmentExemption.h"

#include "Source/Morvekd/KernelExtension/GatewayLog.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"

ContainmentExemption::ContainmentExemption(std::uint16_t port)
    : ContainmentExemption(port, KernelExtension::shared()) {}

ContainmentExemption::ContainmentExemption(std::uint16_t port, std::shared_ptr<KernelExtension> gateway)
    : port_(port), gateway_(std::move(gateway)) {
  allowDNSAndHTTPS(port_);
}

ContainmentExemption::~ContainmentExemption() { disallowDNSAndHTTPS(port_); }

// Sends what the first holder needs (or what an earlier holder failed to get); a step is not tried when
// the one before it failed.
void ContainmentExemption::allowDNSAndHTTPS(std::uint16_t port) {
  auto& holders = gateway_->exemptions_;
  std::lock_guard guard(holders.lock);
  ++holders.dnsHolders;
  auto& portHolders = holders.ports[port];
  ++portHolders.holders;
  if (holders.dnsAllowed && portHolders.allowed) return;

  KernelExtension::Result<void> result;
  if (!holders.dnsAllowed) {
    result = gateway_->allowDNS();
    holders.dnsAllowed = result.has_value();
  }
  if (result && !portHolders.allowed) {
    result = gateway_->allowTCPPort(true, kFamilyIPv4, port);
    portHolders.allowed = result.has_value();
  }
  if (result) {
    GatewayLog::Debug("allowDNSAndHTTPS(port:)", "Allowed DNS and HTTPS.");
  } else if (isContained()) {
    GatewayLog::Error("allowDNSAndHTTPS(port:)", "Failed to allow DNS and HTTPS: " + result.error().description());
  }
}

// Sends only what the last holder gives up: DNS when no exemption is left, the port when none is left
// for it (each step is tried whatever became of the other).
void ContainmentExemption::disallowDNSAndHTTPS(std::uint16_t port) {
  auto& holders = gateway_->exemptions_;
  std::lock_guard guard(holders.lock);
  auto found = holders.ports.find(port);
  if (found == holders.ports.end() || holders.dnsHolders == 0) return;
  const bool lastForDNS = --holders.dnsHolders == 0;
  const bool lastForPort = --found->second.holders == 0;
  if (lastForPort) holders.ports.erase(found);
  if (!lastForDNS && !lastForPort) return;

  KernelExtension::Result<void> result;
  if (lastForDNS) {
    holders.dnsAllowed = false;
    result = gateway_->disallowDNS();
  }
  // The port is withdrawn even when DNS could not be: skipped, it would stay exempted with no holder
  // left to withdraw it. The first error is the one reported.
  if (lastForPort) {
    auto withdrawn = gateway_->disallowTCPPort(true, kFamilyIPv4, port);
    if (result) result = std::move(withdrawn);
  }
  if (result) {
    GatewayLog::Debug("disallowDNSAndHTTPS(port:)", "Disallowed DNS and HTTPS.");
  } else if (isContained()) {
    GatewayLog::Error("disallowDNSAndHTTPS(port:)",
                      "Failed to disallow DNS and HTTPS: " + result.error().description());
  }
}

bool ContainmentExemption::isContained() {
  auto contained = gateway_->containmentState();
  if (!contained) {
    GatewayLog::Error("isContained()", "Could not get containment state " + contained.error().description());
    return false;
  }
  return *contained;
}
