#pragma once
// The packet-filter library's operations: reading the rules, replacing the product anchor's rules in
// one transaction, the filter's state, and writing the anchor's rules to the anchor file.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Actors/Firewall/Pf/NpmRule.h"

namespace Pf {

enum PfRequestType : std::uint32_t {
  kPfRequestQvAnchor = 0,  // the product's anchor, as _NPM_RULE records
  kPfRequestAll = 1,       // the whole ruleset from the root, as raw pf_rule records
};

inline constexpr const char* kQvAnchorFile = "/etc/pf.anchors/com.quorvantine";
inline constexpr const char* kRootConfiguration = "/etc/pf.conf";
inline constexpr const char* kPfctl = "/sbin/pfctl";

// Type 0: `*rules` holds `*count` _NPM_RULE records (104 bytes each); any other type: raw pf_rule
// records (1040 bytes each). A missing anchor gives 0 rules. Free the array with FreeRules.
NTSTATUS GetRules(std::uint32_t* count, void** rules, std::uint32_t type);
void FreeRules(void* rules);

// Makes `rules` the product anchor's rules in one transaction (rolled back on any failure, so the
// anchor keeps its rules), writes them to the anchor file, and enables the filter (count > 0) or gives
// back this process's start of it (count 0).
NTSTATUS SetRules(std::uint32_t count, const _NPM_RULE* rules);

bool IsEnabled();

// Runs pfctl for the anchor's rules and puts its output in place of the anchor file (written whole to
// a temporary and renamed, so the file is never empty or torn).
NTSTATUS PersistCurrentRules();

}  // namespace Pf
