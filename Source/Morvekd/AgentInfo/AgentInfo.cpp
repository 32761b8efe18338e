#include "Source/Morvekd/AgentInfo/AgentInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "CoreUtils/Log.h"
#include "Platform/Sysctl/Sysctl.h"
#include "Source/Morvekd/AgentInfo/AgentIdentityText.h"
#include "Source/Morvekd/AgentInfo/DeploymentIdentity.h"
#include "Source/Morvekd/KernelExtension/KernelExtension.h"

AgentInfo& AgentInfo::shared() {
  static AgentInfo& instance = *new AgentInfo();
  return instance;
}

AgentInfo::AgentInfo(std::shared_ptr<KernelExtension> gateway) : gateway_(std::move(gateway)) {}

UuidBytes AgentInfo::hardwareID() {
  std::call_once(hardwareID_.once, [this] {
    hardwareID_.value = getSystemUUID(gateway_ != nullptr ? *gateway_ : *KernelExtension::shared());
  });
  return hardwareID_.value;
}

UuidBytes AgentInfo::bootID() {
  std::call_once(bootID_.once, [this] { bootID_.value = getBootUUID(); });
  return bootID_.value;
}

UuidBytes AgentInfo::customerID() {
  std::call_once(customerID_.once, [this] { customerID_.value = DeploymentIdentity::customerID(); });
  return customerID_.value;
}

UuidBytes AgentInfo::agentID() {
  std::lock_guard guard(agentLock_);
  if (!agentID_) agentID_ = getAgentIDFromRegistryFile();
  return *agentID_;
}

void AgentInfo::setAgentID(const UuidBytes& agentID) {
  std::lock_guard guard(agentLock_);
  agentID_ = agentID;
}

std::uint64_t AgentInfo::connectOpaqueValue() { return DeploymentIdentity::connectOpaqueValue(); }

UuidBytes AgentInfo::getSystemUUID(KernelExtension& gateway) {
  auto hardwareID = gateway.getHardwareID();
  if (hardwareID) return *hardwareID;
  Log::error([&] { return "Problem getting hardwareId: " + hardwareID.error().description(); }, "getSystemUUID()");
  return UuidBytes{};
}

UuidBytes AgentInfo::getBootUUID() {
  std::size_t size = 0;
  if (Platform::Sysctl::ByName(Platform::Sysctl::kBootSessionUuidName, nullptr, &size) != 0 || size == 0) {
    return UuidBytes{};
  }
  std::vector<std::uint8_t> buffer(size, 0);
  std::size_t read = size;
  if (Platform::Sysctl::ByName(Platform::Sysctl::kBootSessionUuidName, buffer.data(), &read) != 0) return UuidBytes{};
  // Only what the call wrote is text; the terminator may be missing.
  const std::span<const std::uint8_t> text(buffer.data(), std::min(read, size));
  return AgentIdentityText::UuidFromCanonicalText(text).value_or(UuidBytes{});
}

UuidBytes AgentInfo::getAgentIDFromRegistryFile() {
  // Non-blocking and only a regular file: a FIFO left at the path must not hold the start-up.
  const int fd = ::open(Paths::registryBase().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return UuidBytes{};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return UuidBytes{};
  }
  // Only the first 16 bytes count; bytes after them are never read.
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return AgentIdentityText::AgentIDFromRegistryBytes(std::span<const std::uint8_t>(bytes, got)).value_or(UuidBytes{});
}
