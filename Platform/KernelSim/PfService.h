#pragma once
// The kernel side of the packet-filter device (`/dev/pf`, Platform/PfDevice): one filter shared by
// every connection, so both daemons see one ruleset. It keeps an in-memory tree of anchors (paths
// such as "com.quorvantine" or "outer/inner"; "" is the root), each with its active rules and at most
// one open transaction, tickets for reading and for transactions, a pool ticket for additions, and a
// start counted by tokens: each DIOCSTARTREF hands out a new token and starts the filter, the filter
// stops when DIOCSTOPREF has given back the last token.
//
// Answers (errno): a record of the wrong size or an anchor path without its terminating zero, EINVAL;
// reading an anchor that does not exist, EINVAL; a stale or unknown ticket, EBUSY; a rule number past
// the count, EBUSY; stopping a filter that is not running or with an unknown token, ENOENT. A test can
// set rules directly, read them back, make a later request fail with an errno of its choice, and see
// the start tokens and the state clears.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Platform/KernelSim/Simulator.h"
#include "Platform/PfDevice/PfRecords.h"

namespace Platform::KernelSim {

class PfService : public UserClient {
 public:
  // A rule as an anchor holds it: the record and, for a rule that calls an anchor, the name it calls.
  struct Rule {
    PfDevice::pf_rule rule{};
    std::string anchorCall;
  };

  PfService() = default;

  // --- state, for tests
  void SetRules(const std::string& anchor, std::vector<Rule> rules);  // creates the anchor
  std::optional<std::vector<Rule>> Rules(const std::string& anchor) const;
  bool Running() const;
  std::set<std::uint64_t> Tokens() const;
  std::uint32_t StateClears() const;
  // The `skip`+1-th next request `request` fails with `error` (once).
  void FailRequest(unsigned long request, int error, std::uint32_t skip = 0);
  // Forgets every failure armed and not yet used.
  void ClearFailures();
  std::vector<unsigned long> Requests() const;

  // One request on the device: the errno (0 on success) and, on success, the record to send back.
  // Public for the fuzz target; every length is checked before it is read.
  int Handle(unsigned long request, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  // UserClient
  kern_return_t Open(ConnectionId, std::uint32_t) override { return KERN_SUCCESS; }
  kern_return_t Call(ConnectionId connection, std::uint32_t selector, std::span<const std::uint64_t> scalarsIn,
                     std::span<const std::uint8_t> structIn, std::uint32_t scalarOutCapacity,
                     std::uint32_t structOutCapacity, std::vector<std::uint64_t>& scalarsOut,
                     std::vector<std::uint8_t>& structOut) override;
  kern_return_t MapMemory(ConnectionId, std::uint32_t, int*, std::uint64_t*) override;
  kern_return_t SetNotificationPort(ConnectionId, std::uint32_t, int sendFd, std::uint64_t) override;
  void Closed(ConnectionId) override {}

 private:
  struct Anchor {
    std::vector<Rule> active;
    std::uint32_t readTicket = 0;  // changes with every commit, so a reader notices a new ruleset
    std::optional<std::vector<Rule>> pending;
    std::uint32_t pendingTicket = 0;
  };
  struct Failure {
    unsigned long request;
    int error;
    std::uint32_t skip;
  };

  // The anchor a read request names (its record checked), or null.
  Anchor* ReadRequest(std::span<const std::uint8_t> in, PfDevice::pfioc_rule* request);
  int GetRules(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  int GetRule(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  int AddRule(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  int Transaction(unsigned long request, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  int StopRef(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  std::uint32_t NextTicket();

  mutable std::mutex lock_;
  std::map<std::string, Anchor> anchors_{{"", Anchor{}}};
  std::uint32_t lastTicket_ = 0;
  std::uint32_t poolTicket_ = 0;
  std::uint64_t lastToken_ = 0;
  std::set<std::uint64_t> tokens_;
  std::uint64_t since_ = 0;
  std::uint32_t stateClears_ = 0;
  std::vector<Failure> failures_;
  std::vector<unsigned long> requests_;
};

}  // namespace Platform::KernelSim
