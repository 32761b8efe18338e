#include "Platform/KernelSim/PfService.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace Platform::KernelSim {

namespace Pf = Platform::PfDevice;

namespace {

template <typename Record>
bool ReadRecord(std::span<const std::uint8_t> in, Record* record) {
  if (in.size() != sizeof(Record)) return false;
  std::memcpy(record, in.data(), sizeof(Record));
  return true;
}

template <typename Record>
void WriteRecord(const Record& record, std::vector<std::uint8_t>& out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  out.assign(bytes, bytes + sizeof(Record));
}

// An anchor path field: its text up to the terminating zero, which must be inside the field.
std::optional<std::string> PathOf(const char (&field)[Pf::kAnchorPathSize]) {
  const void* end = std::memchr(field, '\0', sizeof field);
  if (end == nullptr) return std::nullopt;
  return std::string(field, static_cast<const char*>(end));
}

}  // namespace

void PfService::SetRules(const std::string& anchor, std::vector<Rule> rules) {
  std::lock_guard guard(lock_);
  Anchor& entry = anchors_[anchor];
  entry.active = std::move(rules);
  entry.readTicket = NextTicket();
}

std::optional<std::vector<PfService::Rule>> PfService::Rules(const std::string& anchor) const {
  std::lock_guard guard(lock_);
  auto it = anchors_.find(anchor);
  if (it == anchors_.end()) return std::nullopt;
  return it->second.active;
}

bool PfService::Running() const {
  std::lock_guard guard(lock_);
  return !tokens_.empty();
}

std::set<std::uint64_t> PfService::Tokens() const {
  std::lock_guard guard(lock_);
  return tokens_;
}

std::uint32_t PfService::StateClears() const {
  std::lock_guard guard(lock_);
  return stateClears_;
}

void PfService::FailRequest(unsigned long request, int error, std::uint32_t skip) {
  std::lock_guard guard(lock_);
  failures_.push_back({request, error, skip});
}

void PfService::ClearFailures() {
  std::lock_guard guard(lock_);
  failures_.clear();
}

std::vector<unsigned long> PfService::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::uint32_t PfService::NextTicket() {
  if (++lastTicket_ == 0) ++lastTicket_;  // 0 is never a valid ticket
  return lastTicket_;
}

kern_return_t PfService::Call(ConnectionId, std::uint32_t selector, std::span<const std::uint64_t>,
                              std::span<const std::uint8_t> structIn, std::uint32_t scalarOutCapacity,
                              std::uint32_t structOutCapacity, std::vector<std::uint64_t>& scalarsOut,
                              std::vector<std::uint8_t>& structOut) {
  if (scalarOutCapacity < 1) return kIOReturnBadArgument;
  std::vector<std::uint8_t> out;
  const int error = Handle(selector, structIn, out);
  if (out.size() > structOutCapacity) return kIOReturnNoSpace;
  scalarsOut.push_back(static_cast<std::uint64_t>(error));
  structOut = std::move(out);
  return KERN_SUCCESS;
}

kern_return_t PfService::MapMemory(ConnectionId, std::uint32_t, int*, std::uint64_t*) { return kIOReturnUnsupported; }

kern_return_t PfService::SetNotificationPort(ConnectionId, std::uint32_t, int sendFd, std::uint64_t) {
  if (sendFd >= 0) ::close(sendFd);
  return kIOReturnUnsupported;
}

int PfService::Handle(unsigned long request, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::lock_guard guard(lock_);
  out.clear();
  requests_.push_back(request);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->request != request) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    const int error = it->error;
    failures_.erase(it);
    return error;
  }

  switch (request) {
    case Pf::DIOCGETRULES:
      return GetRules(in, out);
    case Pf::DIOCGETRULE:
      return GetRule(in, out);
    case Pf::DIOCADDRULE:
      return AddRule(in, out);
    case Pf::DIOCXBEGIN:
    case Pf::DIOCXCOMMIT:
    case Pf::DIOCXROLLBACK:
      return Transaction(request, in, out);
    case Pf::DIOCBEGINADDRS: {
      Pf::pfioc_pooladdr pool{};
      if (!ReadRecord(in, &pool)) return EINVAL;
      poolTicket_ = NextTicket();
      pool.ticket = poolTicket_;
      WriteRecord(pool, out);
      return 0;
    }
    case Pf::DIOCSTARTREF: {
      if (in.size() != sizeof(std::uint64_t)) return EINVAL;
      if (tokens_.empty()) since_ = static_cast<std::uint64_t>(std::time(nullptr));
      const std::uint64_t token = ++lastToken_;
      tokens_.insert(token);
      WriteRecord(token, out);
      return 0;
    }
    case Pf::DIOCSTOPREF:
      return StopRef(in, out);
    case Pf::DIOCGETSTATUS: {
      Pf::pf_status status{};
      if (!ReadRecord(in, &status)) return EINVAL;
      status = Pf::pf_status{};
      status.running = tokens_.empty() ? 0 : 1;
      status.since = since_;
      WriteRecord(status, out);
      return 0;
    }
    case Pf::DIOCCLRSTATES: {
      Pf::pfioc_state_kill kill{};
      if (!ReadRecord(in, &kill)) return EINVAL;
      ++stateClears_;
      kill.psk_killed = 0;
      WriteRecord(kill, out);
      return 0;
    }
    default:
      return ENOTTY;
  }
}

PfService::Anchor* PfService::ReadRequest(std::span<const std::uint8_t> in, PfDevice::pfioc_rule* request) {
  if (!ReadRecord(in, request)) return nullptr;
  const auto path = PathOf(request->anchor);
  if (!path) return nullptr;
  auto anchor = anchors_.find(*path);
  return anchor == anchors_.end() ? nullptr : &anchor->second;
}

int PfService::GetRules(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  Pf::pfioc_rule request{};
  Anchor* anchor = ReadRequest(in, &request);
  if (anchor == nullptr) return EINVAL;
  if (anchor->readTicket == 0) anchor->readTicket = NextTicket();
  request.ticket = anchor->readTicket;
  request.nr = static_cast<std::uint32_t>(anchor->active.size());
  WriteRecord(request, out);
  return 0;
}

int PfService::GetRule(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  Pf::pfioc_rule request{};
  const Anchor* anchor = ReadRequest(in, &request);
  if (anchor == nullptr) return EINVAL;
  if (request.ticket != anchor->readTicket || request.nr >= anchor->active.size()) return EBUSY;
  const Rule& rule = anchor->active[request.nr];
  request.rule = rule.rule;
  std::memset(request.anchor_call, 0, sizeof request.anchor_call);
  std::memcpy(request.anchor_call, rule.anchorCall.data(), std::min(rule.anchorCall.size(), sizeof request.anchor_call - 1));
  WriteRecord(request, out);
  return 0;
}

int PfService::AddRule(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  Pf::pfioc_rule request{};
  if (!ReadRecord(in, &request)) return EINVAL;
  const auto path = PathOf(request.anchor);
  const auto call = PathOf(request.anchor_call);
  if (!path || !call) return EINVAL;
  auto anchor = anchors_.find(*path);
  if (anchor == anchors_.end() || !anchor->second.pending || request.ticket != anchor->second.pendingTicket ||
      request.pool_ticket != poolTicket_) {
    return EBUSY;
  }
  const std::uint8_t af = request.rule.af;
  if (af != 0 && af != Pf::kAfInet && af != Pf::kAfInet6) return EAFNOSUPPORT;
  anchor->second.pending->push_back(Rule{request.rule, *call});
  WriteRecord(request, out);
  return 0;
}

int PfService::Transaction(unsigned long request, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  constexpr std::size_t kHeader = 8;
  if (in.size() < kHeader) return EINVAL;
  std::int32_t size = 0;
  std::int32_t esize = 0;
  std::memcpy(&size, in.data(), 4);
  std::memcpy(&esize, in.data() + 4, 4);
  if (esize != static_cast<std::int32_t>(sizeof(Pf::pfioc_trans_e)) || size < 0 || size > Pf::kMaxTransactionElements ||
      in.size() != kHeader + static_cast<std::size_t>(size) * sizeof(Pf::pfioc_trans_e)) {
    return EINVAL;
  }
  std::vector<Pf::pfioc_trans_e> elements(static_cast<std::size_t>(size));
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::memcpy(&elements[i], in.data() + kHeader + i * sizeof(Pf::pfioc_trans_e), sizeof(Pf::pfioc_trans_e));
    const auto path = PathOf(elements[i].anchor);
    if (!path || elements[i].rs_num != Pf::kRulesetFilter) return EINVAL;
    paths.push_back(*path);
  }

  if (request == Pf::DIOCXBEGIN) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Anchor& anchor = anchors_[paths[i]];
      anchor.pending.emplace();  // a newer transaction replaces an open one: its ticket goes stale
      anchor.pendingTicket = NextTicket();
      elements[i].ticket = anchor.pendingTicket;
    }
  } else {
    // Every ticket is checked before anything changes, so a commit is all or nothing.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      auto anchor = anchors_.find(paths[i]);
      if (anchor == anchors_.end() || !anchor->second.pending || anchor->second.pendingTicket != elements[i].ticket) {
        return EBUSY;
      }
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      Anchor& anchor = anchors_[paths[i]];
      if (request == Pf::DIOCXCOMMIT) {
        anchor.active = std::move(*anchor.pending);
        anchor.readTicket = NextTicket();
      }
      anchor.pending.reset();
      anchor.pendingTicket = 0;
    }
  }
  out.resize(in.size());
  std::memcpy(out.data(), in.data(), kHeader);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::memcpy(out.data() + kHeader + i * sizeof(Pf::pfioc_trans_e), &elements[i], sizeof(Pf::pfioc_trans_e));
  }
  return 0;
}

int PfService::StopRef(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  Pf::pfioc_remove_token remove{};
  if (!ReadRecord(in, &remove)) return EINVAL;
  if (tokens_.erase(remove.token) == 0) return ENOENT;
  remove.refcount = tokens_.size();
  WriteRecord(remove, out);
  return 0;
}

}  // namespace Platform::KernelSim
