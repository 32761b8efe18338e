#pragma once
// Pf::PfDevice: one open descriptor on /dev/pf, closed with the object; every operation of the
// library opens its own. Each call returns a status and logs its failure with the errno.

#include <cstdint>
#include <string>
#include <vector>

#include "NtCompat/Status.h"
#include "Platform/PfDevice/PfRecords.h"
#include "Source/Actors/Firewall/Pf/NpmRule.h"

namespace Pf {

inline constexpr const char* kQvAnchorName = "com.quorvantine";

class PfDevice {
 public:
  PfDevice() = default;
  ~PfDevice();
  PfDevice(const PfDevice&) = delete;
  PfDevice& operator=(const PfDevice&) = delete;

  // Opens the device read-write; STATUS_ACCESS_DENIED when it cannot be opened.
  NTSTATUS Initialize();
  // Initialize, logging "Failed to initialize PF controller" when it fails.
  NTSTATUS Open();

  // DIOCSTARTREF for a new start token, then every state cleared.
  NTSTATUS Enable(std::uint64_t* token);
  // DIOCSTOPREF with the token; a filter that is already stopped counts as stopped.
  NTSTATUS Disable(std::uint64_t token);
  // The running member of the filter's status; false when it cannot be read.
  bool IsEnabled();

  // A transaction over the filter ruleset of the product's anchor.
  NTSTATUS BeginTransaction(std::uint32_t* ticket);
  NTSTATUS AddRule(std::uint32_t ticket, const _NPM_RULE* rule);
  NTSTATUS CommitTransaction(std::uint32_t ticket);
  NTSTATUS AbortTransaction(std::uint32_t ticket);

  // Appends every pass and drop rule of anchor `name` under `path` (and of the anchors its rules call)
  // to `rules`. `path` is the anchor path so far; it is the same on return.
  NTSTATUS GetCurrentRules(const std::string& name, std::string& path, std::vector<Platform::PfDevice::pf_rule>& rules);

 private:
  NTSTATUS Transaction(unsigned long request, std::uint32_t* ticket);

  int fd_ = -1;
};

}  // namespace Pf
