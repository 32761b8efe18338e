#include "Source/Actors/Firewall/Pf/PfEnabler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLogging.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/Firewall/Pf/PfDevice.h"
#include "Source/Actors/Firewall/Pf/PfRules.h"
#include "Source/Core/Files/Execute.h"

namespace Pf {

namespace {

std::mutex gLock;
PfEnabler* gInstance = nullptr;
bool gInitialized = false;
std::uint16_t gReferences = 0;
bool gTokenReferenceKept = false;

}  // namespace

NTSTATUS PfEnabler::GetSharedInstance(PfEnabler** out) {
  *out = nullptr;
  std::lock_guard guard(gLock);
  if (gInstance == nullptr) {
    gInstance = new (std::nothrow) PfEnabler();
    if (gInstance == nullptr) {
      QVM_LOG_ERROR("Unable to allocate shared PfEnabler object");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (!gInitialized) {
    const NTSTATUS status = Initialize();
    if (!NT_SUCCESS(status)) {
      QVM_LOG_ERROR("Failed to initialize shared PfEnabler object");
      if (gReferences == 0) {
        delete gInstance;
        gInstance = nullptr;
      }
      return status;
    }
    gInitialized = true;
  }
  if (gReferences == std::numeric_limits<std::uint16_t>::max()) return STATUS_INSUFFICIENT_RESOURCES;
  ++gReferences;
  *out = gInstance;
  return STATUS_SUCCESS;
}

void PfEnabler::ReleaseLocked() {
  if (gReferences == 0) return;
  if (--gReferences == 0) {
    delete gInstance;
    gInstance = nullptr;
    gInitialized = false;
    gTokenReferenceKept = false;
  }
}

void PfEnabler::Release() {
  std::lock_guard guard(gLock);
  ReleaseLocked();
}

void PfEnabler::ReleaseKeepingToken() {
  std::lock_guard guard(gLock);
  if (gInstance == nullptr) return;
  const bool holdsToken = gInstance->Token() != 0;
  if (holdsToken && !gTokenReferenceKept) {
    gTokenReferenceKept = true;  // this reference now stands for the token
    return;
  }
  if (!holdsToken && gTokenReferenceKept) {
    gTokenReferenceKept = false;
    ReleaseLocked();
  }
  ReleaseLocked();
}

std::uint32_t PfEnabler::ReferenceCount() {
  std::lock_guard guard(gLock);
  return gReferences;
}

std::uint64_t PfEnabler::Token() {
  std::lock_guard guard(tokenLock_);
  return token_;
}

NTSTATUS PfEnabler::Initialize() {
  bool created = false;
  NTSTATUS status = PersistQvAnchor(&created);
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to persist QV anchor: %w", status);
    return status;
  }
  bool changed = false;
  status = PersistRootAnchor(&changed);
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to persist root anchor: %w", status);
    return status;
  }
  if (created || changed) {
    status = ReloadRootRuleset();
    if (!NT_SUCCESS(status)) {
      QVM_LOG_ERROR("Failed to reload root ruleset: %w", status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS PfEnabler::Enable() {
  std::lock_guard guard(tokenLock_);
  if (token_ != 0) {
    QVM_LOG_INFO("PF already enabled");
    return STATUS_SUCCESS;
  }
  PfDevice device;
  NTSTATUS status = device.Open();
  if (NT_SUCCESS(status)) {
    std::uint64_t token = 0;
    status = device.Enable(&token);
    if (NT_SUCCESS(status)) token_ = token;
  }
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to enable PF: %w", status);
    return status;
  }
  QVM_LOG_INFO("PF Enabled");
  return STATUS_SUCCESS;
}

NTSTATUS PfEnabler::Disable() {
  std::lock_guard guard(tokenLock_);
  if (token_ == 0) {
    QVM_LOG_DEBUG("PF not enabled");
    return STATUS_SUCCESS;
  }
  PfDevice device;
  NTSTATUS status = device.Open();
  if (NT_SUCCESS(status)) {
    status = device.Disable(token_);
  }
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to disable PF: %w", status);
    return status;
  }
  token_ = 0;
  QVM_LOG_DEBUG("PF Disabled");
  return STATUS_SUCCESS;
}

NTSTATUS PersistQvAnchor(bool* created) {
  *created = false;
  const std::string path = Platform::SystemPath(kQvAnchorFile);
  // The name itself is looked at: a link there, even one that leads nowhere, is never followed to make
  // a file elsewhere, and a FIFO is never opened.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      QVM_LOG_ERROR("Failed to open %s: %r", path, S_ISLNK(info.st_mode) ? ELOOP : EINVAL);
      return STATUS_ACCESS_DENIED;
    }
    QVM_LOG_DEBUG("QV anchor already persisted");
    return STATUS_SUCCESS;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    QVM_LOG_ERROR("Failed to open %s: %r", path, errno);
    return STATUS_ACCESS_DENIED;
  }
  ::close(fd);
  QVM_LOG_DEBUG("Persisted QV anchor");
  *created = true;
  return STATUS_SUCCESS;
}

NTSTATUS PersistRootAnchor(bool* changed) {
  *changed = false;
  const std::string path = Platform::SystemPath(kRootConfiguration);
  // Only a regular file at the name itself is read: a FIFO is not waited on, a link not followed.
  auto content = QVMReadWholeFile(path, O_NOFOLLOW);
  if (!content) {
    QVM_LOG_ERROR("Failed to open %s for reading: %r", path, content.error());
    return STATUS_ACCESS_DENIED;
  }
  // The name holds no line break, so finding it in the whole text is finding it in some line.
  const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
  if (text.find(kQvAnchorName) != std::string_view::npos) {
    QVM_LOG_INFO("QV already persisted in root anchor");
    return STATUS_SUCCESS;
  }
  // Replaced whole (a temporary, flushed, renamed into place) rather than appended to: a disk that
  // fills midway leaves the configuration as it was, never a torn line that names the anchor.
  std::vector<unsigned char> updated = std::move(*content);
  const std::string_view anchor(kRootAnchorText);
  updated.insert(updated.end(), anchor.begin(), anchor.end());
  if (const auto written = QVMWriteFileAtomically(path, updated); !written) {
    QVM_LOG_ERROR("Failed to write %s: %r", path, written.error());
    return STATUS_ACCESS_DENIED;
  }
  QVM_LOG_INFO("Persisted root anchor");
  *changed = true;
  return STATUS_SUCCESS;
}

NTSTATUS ReloadRootRuleset() {
  const std::string configuration = Platform::SystemPath(kRootConfiguration);
  const char* const argv[] = {kPfctl, "-f", configuration.c_str(), nullptr};
  const NTSTATUS status = Execute(1, 0, argv);
  if (!NT_SUCCESS(status)) {
    QVM_LOG_ERROR("Failed to reload root ruleset");
    return status;
  }
  QVM_LOG_DEBUG("Reloaded root ruleset");
  return STATUS_SUCCESS;
}

}  // namespace Pf
