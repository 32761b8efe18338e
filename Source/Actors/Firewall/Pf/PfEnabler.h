#pragma once
// Pf::PfEnabler: the process's one enabler of the packet filter. It holds the start token the filter
// gave this process (0: not enabled by this process); a reference count and a mutex guard the shared
// instance. Making it puts the anchor file and the anchor lines of /etc/pf.conf in place.
//
// The instance outlives a token: once Enable got one, the instance stays referenced until Disable gave
// it back (ReleaseKeepingToken), so a later disable still finds the token.

#include <cstdint>
#include <mutex>

#include "NtCompat/Status.h"

namespace Pf {

inline constexpr const char* kRootAnchorText =
    "\n# com.quorvantine anchor point\nanchor \"com.quorvantine\"\nload anchor \"com.quorvantine\" from "
    "\"/etc/pf.anchors/com.quorvantine\"\n";

class PfEnabler {
 public:
  // The shared instance with one more reference. Creates and initialises it on first use; an
  // initialisation that failed is tried again by the next call.
  static NTSTATUS GetSharedInstance(PfEnabler** out);
  // Gives back one reference; the last one deletes the instance (the filter is not disabled).
  static void Release();
  // Gives back one reference, except that the reference stands for the token while the instance holds
  // one: the first such call keeps its reference, and a call made once the token is gone also gives
  // back the kept one.
  static void ReleaseKeepingToken();
  // Anchor file, then the anchor lines of /etc/pf.conf; the root ruleset is reloaded when either changed.
  static NTSTATUS Initialize();

  NTSTATUS Enable();
  NTSTATUS Disable();
  std::uint64_t Token();

  // For tests: the references counted now (0 without an instance).
  static std::uint32_t ReferenceCount();

 private:
  PfEnabler() = default;
  static void ReleaseLocked();

  std::mutex tokenLock_;  // Enable and Disable may run on several threads at once
  std::uint64_t token_ = 0;
};

// Creates the anchor file empty when it is missing; `*created` tells whether it did.
NTSTATUS PersistQvAnchor(bool* created);
// Appends the anchor lines to /etc/pf.conf unless a line of it names the anchor; `*changed` tells.
NTSTATUS PersistRootAnchor(bool* changed);
// pfctl -f /etc/pf.conf, one attempt.
NTSTATUS ReloadRootRuleset();

}  // namespace Pf
