#pragma once
// What every download request carries of the daemon: the communications configuration (its pins decide
// which servers are trusted), the agent id sent in the get request, and the install directory the file
// is written into (already under the root prefix).

#include <memory>
#include <string>

#include "NtCompat/Guid.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

namespace LFO {

struct LFOClientContext {
  std::shared_ptr<const QVCommsConfiguration> config;
  UuidBytes agentID{};
  std::string qvPath;
};

}  // namespace LFO
