#pragma once
// The host-name resolver of stream tasks. Resolution runs off the task's I/O thread, so a resolver that
// does not answer holds neither the task's time-outs, nor its cancel, nor its destruction.

#include <netdb.h>

namespace Platform::Tls {

// getaddrinfo's shape; results are freed with freeaddrinfo.
using ResolverFunction = int (*)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);

// The resolver for tasks resumed from now on: getaddrinfo unless a test installed its own (for example one
// that never answers). nullptr restores getaddrinfo.
void SetResolverForTesting(ResolverFunction resolver);
ResolverFunction CurrentResolver();

}  // namespace Platform::Tls
