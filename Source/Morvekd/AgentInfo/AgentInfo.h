#pragma once
// The agent's four identifiers towards the cloud, each obtained once on first read and kept for the
// life of the process (also when it fell back to the all-zero UUID, which stands for unknown):
// - hardwareID: from the kernel extension (selector 13); the zero UUID after one error message;
// - bootID: "kern.bootsessionuuid"; the zero UUID when missing or not a UUID text;
// - customerID: built in from the deployment file (zero when it names none);
// - agentID: the first 16 bytes of "registry.base" in the install directory (zero when missing or
//   shorter), replaced by the id the cloud returns on every successful connect.
// Every field may be read from any thread; a first read computes the value once while concurrent first
// readers wait for it. hardwareID must not be read on the gateway's agent queue.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "NtCompat/Guid.h"
#include "Source/utils/Paths.h"

class KernelExtension;

class AgentInfo {
 public:
  static constexpr const char* installationPath = Paths::installationPath;

  // The process-wide instance, made on first use and never destroyed; it asks the process-wide gateway.
  static AgentInfo& shared();
  // An instance of its own asking `gateway` (null: the process-wide gateway, on first need).
  explicit AgentInfo(std::shared_ptr<KernelExtension> gateway = nullptr);
  AgentInfo(const AgentInfo&) = delete;
  AgentInfo& operator=(const AgentInfo&) = delete;

  UuidBytes hardwareID();
  UuidBytes bootID();
  UuidBytes customerID();
  UuidBytes agentID();
  // The id the cloud assigned on a successful connect; in memory only (the file is not written).
  void setAgentID(const UuidBytes& agentID);

  // The opaque 64-bit value of the connect message, built in from the deployment file (0 when absent).
  static std::uint64_t connectOpaqueValue();

  // The computations behind the fields.
  static UuidBytes getSystemUUID(KernelExtension& gateway);
  static UuidBytes getBootUUID();
  static UuidBytes getAgentIDFromRegistryFile();

 private:
  struct Lazy {
    std::once_flag once;
    UuidBytes value{};
  };

  std::shared_ptr<KernelExtension> gateway_;
  Lazy hardwareID_;
  Lazy bootID_;
  Lazy customerID_;
  std::mutex agentLock_;
  std::optional<UuidBytes> agentID_;
};
