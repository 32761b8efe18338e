#pragma once
// The identity values a deployment builds into the daemon, from the [identity] table of its deployment
// file (Tools/ConfigGen/identitygen.py, run at build time): the customer id and the opaque value of the
// connect message. Each is zero when the deployment names none.

#include <cstdint>

#include "NtCompat/Guid.h"

namespace DeploymentIdentity {

UuidBytes customerID();
std::uint64_t connectOpaqueValue();

}  // namespace DeploymentIdentity
