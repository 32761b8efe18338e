#include "Source/Actors/Firewall/Pf/PfRules.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLogging.h"
#include "Platform/Process/Process.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/Firewall/Pf/PfConvert.h"
#include "Source/Actors/Firewall/Pf/PfDevice.h"
#include "Source/Actors/Firewall/Pf/PfEnabler.h"
#include "Source/Core/Files/Execute.h"

namespace Pf {

namespace Device = Platform::PfDevice;

namespace {

// pfctl's listing of one anchor is a few lines per rule; far more than this is not a listing.
constexpr std::size_t kMaxListingBytes = 16u << 20;

NTSTATUS ReadRules(std::uint32_t type, std::vector<Device::pf_rule>& rules) {
  PfDevice device;
  const NTSTATUS status = device.Open();
  if (!NT_SUCCESS(status)) return status;
  std::string path;
  return device.GetCurrentRules(type == kPfRequestQvAnchor ? kQvAnchorName : "", path, rules);
}

// One replacement at a time in this process: its transaction, the anchor file and the enabler's start or
// stop belong together. Interleaved, a replacement racing a clearing could leave rules in the anchor with
// the filter stopped, or an empty anchor with the filter still started.
std::mutex& ReplacementLock() {
  static std::mutex lock;
  return lock;
}

// Steps 2-4 of SetRules: one transaction, rolled back on any failure.
NTSTATUS ReplaceAnchorRules(PfDevice& device, std::uint32_t count, const _NPM_RULE* rules) {
  std::uint32_t ticket = 0;
  NTSTATUS status = device.BeginTransaction(&ticket);
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to begin transaction: %w", status);
    return status;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    status = device.AddRule(ticket, &rules[i]);
    if (!NT_SUCCESS(status)) {
      QVM_LOG_ERROR("Failed to add rule: %w", status);
      device.AbortTransaction(ticket);
      return status;
    }
  }
  status = device.CommitTransaction(ticket);
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to commit transaction: %w", status);
    device.AbortTransaction(ticket);
    return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetRules(std::uint32_t* count, void** rules, std::uint32_t type) {
  *count = 0;
  *rules = nullptr;
  std::vector<Device::pf_rule> found;
  NTSTATUS status = STATUS_SUCCESS;
  try {
    status = ReadRules(type, found);
  } catch (const std::bad_alloc&) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!NT_SUCCESS(status)) return status;

  if (!found.empty()) {
    const std::size_t width = type == kPfRequestQvAnchor ? sizeof(_NPM_RULE) : sizeof(Device::pf_rule);
    void* buffer = std::malloc(found.size() * width);
    if (buffer == nullptr) {
      QVM_LOG_ERROR("Failed to malloc rule buffer");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (type == kPfRequestQvAnchor) {
      auto* converted = static_cast<_NPM_RULE*>(buffer);
      for (std::size_t i = 0; i < found.size(); ++i) {
        PfToNpmRule(&found[i], &converted[i]);
        DebugPrintRule(&converted[i]);
      }
    } else {
      std::memcpy(buffer, found.data(), found.size() * width);
    }
    *rules = buffer;
  }
  *count = static_cast<std::uint32_t>(found.size());
  QVM_LOG_DEBUG("Finished getting %lu rules", static_cast<unsigned long>(found.size()));
  return STATUS_SUCCESS;
}

void FreeRules(void* rules) { std::free(rules); }

bool IsEnabled() {
  PfDevice device;
  return NT_SUCCESS(device.Open()) && device.IsEnabled();
}

NTSTATUS SetRules(std::uint32_t count, const _NPM_RULE* rules) {
  if (count > 0 && rules == nullptr) return STATUS_INVALID_PARAMETER;
  const std::lock_guard guard(ReplacementLock());
  PfDevice device;
  NTSTATUS status = device.Open();
  if (!NT_SUCCESS(status)) return status;
  status = ReplaceAnchorRules(device, count, rules);
  if (!NT_SUCCESS(status)) return status;

  status = PersistCurrentRules();
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to persist current rules: %w", status);
    return status;
  }

  PfEnabler* enabler = nullptr;
  status = PfEnabler::GetSharedInstance(&enabler);
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Could not register with PF: %w", status);
    return status;
  }
  if (count > 0) {
    status = enabler->Enable();
    if (!NT_SUCCESS(status)) QVM_LOG_ERROR("Failed to enable PF: %w", status);
  } else {
    status = enabler->Disable();
    if (!NT_SUCCESS(status)) QVM_LOG_ERROR("Failed to disable PF: %w", status);
  }
  // The enabler stays referenced while it holds the token, so the next SetRules(0) can give it back.
  PfEnabler::ReleaseKeepingToken();
  if (!NT_SUCCESS(status)) return status;
  QVM_LOG_DEBUG("Finished setting %u rules", count);
  return status;
}

NTSTATUS PersistCurrentRules() {
  Platform::Process::Options options;
  options.maxCaptureBytes = kMaxListingBytes;
  options.timeoutTicks = QV_EXECUTE_DEFAULT_TIMEOUT;
  const auto result = Platform::Process::Run({kPfctl, "-qa", kQvAnchorName, "-sr"}, options);
  if (!result) {
    if (result.error().stage == Platform::Process::ProcessError::Stage::spawn) {
      QVM_LOG_ERROR("posix_spawn failed: %r", result.error().error);
    } else {
      QVM_LOG_ERROR("waitpid failed: %r", result.error().error);
    }
    return STATUS_UNSUCCESSFUL;
  }
  if (result->terminatingSignal != 0) {
    QVM_LOG_ERROR("pfctl ended due to uncaught signal %d", result->terminatingSignal);
    return STATUS_UNSUCCESSFUL;
  }
  if (result->exitStatus != 0) {
    QVM_LOG_ERROR("pfctl failed with exit status %d", result->exitStatus);
    return STATUS_UNSUCCESSFUL;
  }
  if (result->outputTruncated) {
    QVM_LOG_ERROR("pfctl output exceeds %lu bytes", static_cast<unsigned long>(kMaxListingBytes));
    return STATUS_UNSUCCESSFUL;
  }
  // The old file stays until the whole listing is on disk: a reader (a reboot's pf.conf load) never
  // sees it empty or cut.
  const std::string path = Platform::SystemPath(kQvAnchorFile);
  const auto& text = result->standardOutput;
  const auto written = QVMWriteFileAtomically(
      path, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  if (!written) {
    QVM_LOG_ERROR("Failed to write %s: %r", path, written.error());
    return STATUS_UNSUCCESSFUL;
  }
  QVM_LOG_DEBUG("Persisted current rules");
  return STATUS_SUCCESS;
}

}  // namespace Pf
