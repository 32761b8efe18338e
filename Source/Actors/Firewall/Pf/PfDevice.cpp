#include "Source/Actors/Firewall/Pf/PfDevice.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "CoreUtils/QVMLogging.h"
#include "Platform/PfDevice/PfDevice.h"
#include "Source/Actors/Firewall/Pf/PfConvert.h"

namespace Pf {

namespace Device = Platform::PfDevice;

namespace {

constexpr int kNoSuchAnchor = EINVAL;
constexpr int kNotRunning = ENOENT;

// Copies `text` into an anchor field, terminated; false when it does not fit.
bool SetAnchor(char (&field)[Device::kAnchorPathSize], const std::string& text) {
  if (text.size() >= sizeof field) return false;
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), text.size());
  return true;
}

std::string AnchorText(const char (&field)[Device::kAnchorPathSize]) {
  return std::string(field, strnlen(field, sizeof field));
}

}  // namespace

PfDevice::~PfDevice() {
  if (fd_ > 0) Device::CloseDevice(fd_);
}

NTSTATUS PfDevice::Initialize() {
  if (fd_ > 0) return STATUS_SUCCESS;
  fd_ = Device::OpenDevice();
  if (fd_ <= 0) {
    fd_ = -1;
    return STATUS_ACCESS_DENIED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PfDevice::Open() {
  const NTSTATUS status = Initialize();
  if (!NT_SUCCESS(status)) QVM_LOG_ERROR("Failed to initialize PF controller: %w", status);
  return status;
}

NTSTATUS PfDevice::Enable(std::uint64_t* token) {
  std::uint64_t started = 0;
  if (Device::Ioctl(fd_, Device::DIOCSTARTREF, &started) != 0) {
    QVM_LOG_ERROR("Failed to start PF: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  Device::pfioc_state_kill everything{};
  if (Device::Ioctl(fd_, Device::DIOCCLRSTATES, &everything) != 0) QVM_LOG_ERROR("Failed to clear states: %r", errno);
  QVM_LOG_DEBUG("Started PF. Token=%llu", static_cast<unsigned long long>(started));
  *token = started;
  return STATUS_SUCCESS;
}

NTSTATUS PfDevice::Disable(std::uint64_t token) {
  Device::pfioc_remove_token remove{};
  remove.token = token;
  if (Device::Ioctl(fd_, Device::DIOCSTOPREF, &remove) != 0) {
    if (errno == kNotRunning) {
      QVM_LOG_DEBUG("PF is already disabled");
      return STATUS_SUCCESS;
    }
    QVM_LOG_ERROR("Failed to stop PF: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  QVM_LOG_DEBUG("Stopped PF. Token=%llu Refcount=%llu", static_cast<unsigned long long>(token),
                static_cast<unsigned long long>(remove.refcount));
  return STATUS_SUCCESS;
}

bool PfDevice::IsEnabled() {
  Device::pf_status status{};
  if (Device::Ioctl(fd_, Device::DIOCGETSTATUS, &status) != 0) {
    QVM_LOG_ERROR("Failed to check status of PF: %r", errno);
    return false;
  }
  QVM_LOG_DEBUG("Current PF state = %d", static_cast<int>(status.running));
  return status.running == 1;
}

NTSTATUS PfDevice::Transaction(unsigned long request, std::uint32_t* ticket) {
  Device::pfioc_trans_e element{};
  element.rs_num = Device::kRulesetFilter;
  SetAnchor(element.anchor, kQvAnchorName);
  element.ticket = *ticket;
  Device::pfioc_trans transaction{1, static_cast<std::int32_t>(sizeof element), &element};
  if (Device::Ioctl(fd_, request, &transaction) != 0) return STATUS_UNSUCCESSFUL;
  *ticket = element.ticket;
  return STATUS_SUCCESS;
}

NTSTATUS PfDevice::BeginTransaction(std::uint32_t* ticket) {
  *ticket = 0;
  if (!NT_SUCCESS(Transaction(Device::DIOCXBEGIN, ticket))) {
    QVM_LOG_ERROR("Failed to begin transaction: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  QVM_LOG_DEBUG("Began transaction ticket=%u", *ticket);
  return STATUS_SUCCESS;
}

NTSTATUS PfDevice::AddRule(std::uint32_t ticket, const _NPM_RULE* rule) {
  Device::pfioc_pooladdr pool{};
  if (Device::Ioctl(fd_, Device::DIOCBEGINADDRS, &pool) != 0) {
    QVM_LOG_ERROR("Failed to get pool ticket: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  Device::pfioc_rule request{};
  request.ticket = ticket;
  request.pool_ticket = pool.ticket;
  SetAnchor(request.anchor, kQvAnchorName);
  NpmToPfRule(rule, &request);
  DebugPrintRule(rule);
  if (Device::Ioctl(fd_, Device::DIOCADDRULE, &request) != 0) {
    QVM_LOG_ERROR("Failed to add rule: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  QVM_LOG_DEBUG("Added rule to ticket=%u", ticket);
  return STATUS_SUCCESS;
}

NTSTATUS PfDevice::CommitTransaction(std::uint32_t ticket) {
  if (!NT_SUCCESS(Transaction(Device::DIOCXCOMMIT, &ticket))) {
    QVM_LOG_ERROR("Failed to commit transaction: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  QVM_LOG_DEBUG("Committed transaction ticket=%u", ticket);
  return STATUS_SUCCESS;
}

NTSTATUS PfDevice::AbortTransaction(std::uint32_t ticket) {
  if (!NT_SUCCESS(Transaction(Device::DIOCXROLLBACK, &ticket))) {
    QVM_LOG_ERROR("Failed to abort transaction: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  QVM_LOG_DEBUG("Aborted transaction ticket=%u", ticket);
  return STATUS_SUCCESS;
}

NTSTATUS PfDevice::GetCurrentRules(const std::string& name, std::string& path,
                                   std::vector<Device::pf_rule>& rules) {
  const std::size_t entryLength = path.size();
  struct Restore {
    std::string& path;
    std::size_t length;
    ~Restore() { path.resize(length); }
  } restore{path, entryLength};

  if (!path.empty()) path += '/';
  path += name;
  // The records live on the heap: anchors nest as deep as the path allows, and this runs on bus threads.
  std::unique_ptr<Device::pfioc_rule[]> holder(new (std::nothrow) Device::pfioc_rule[2]{});
  if (holder == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Device::pfioc_rule& request = holder[0];
  if (!SetAnchor(request.anchor, path)) {
    // The device takes anchor paths of at most 1023 characters: nothing deeper can be read.
    QVM_LOG_ERROR("Anchor path too long, skipped: %s", path);
    return STATUS_SUCCESS;
  }
  if (Device::Ioctl(fd_, Device::DIOCGETRULES, &request) != 0) {
    if (errno == kNoSuchAnchor) return STATUS_SUCCESS;
    QVM_LOG_ERROR("Failed to start getting rules: %r", errno);
    return STATUS_UNSUCCESSFUL;
  }
  const std::uint32_t ticket = request.ticket;
  const std::uint32_t count = request.nr;
  QVM_LOG_DEBUG("Getting current rules ticket=%u, count=%u", ticket, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Device::pfioc_rule& rule = holder[1];
    rule = Device::pfioc_rule{};
    rule.ticket = ticket;
    rule.nr = i;
    SetAnchor(rule.anchor, path);
    if (Device::Ioctl(fd_, Device::DIOCGETRULE, &rule) != 0) {
      QVM_LOG_ERROR("Failed to get rule i=%u: %r", i, errno);
      return STATUS_UNSUCCESSFUL;
    }
    const std::string call = AnchorText(rule.anchor_call);
    if (!call.empty()) {
      // An anchor: its rules are read in place. A nested anonymous anchor ("outer/_1") is named by its
      // last component, relative to the path so far.
      std::string child = call;
      const std::size_t underscore = call.rfind('_');
      if (underscore != std::string::npos && (underscore == 0 || call[underscore - 1] == '/')) {
        const std::size_t slash = call.rfind('/');
        child = slash == std::string::npos ? call : call.substr(slash + 1);
        if (child.empty()) continue;
      }
      const NTSTATUS status = GetCurrentRules(child, path, rules);
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    if (rule.rule.action == Device::kActionPass || rule.rule.action == Device::kActionDrop) rules.push_back(rule.rule);
  }
  return STATUS_SUCCESS;
}

}  // namespace Pf
