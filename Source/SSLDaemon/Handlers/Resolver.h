#pragma once
// The name resolver the lookup handlers use: the system's getaddrinfo/getnameinfo by default; a test
// puts a scripted one in its place (resolution results are then fixed, not whatever the host's DNS says).

#include <netdb.h>
#include <sys/socket.h>

namespace QvdResolver {

struct Functions {
  int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
  void (*freeaddrinfo)(addrinfo* list);
  int (*getnameinfo)(const sockaddr* address, socklen_t addressLength, char* host, socklen_t hostLength,
                     char* service, socklen_t serviceLength, int flags);
  const char* (*gai_strerror)(int error);
};

// The functions in use now.
const Functions& Current();
// Replaces them (null: the system's again). Set while no request is being handled.
void Set(const Functions* functions);

}  // namespace QvdResolver
