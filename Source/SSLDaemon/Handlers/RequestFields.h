#pragma once
// The bytes of a request the channel handed over: exactly its length field's worth.

#include <cstdint>
#include <span>

#include "Source/SSLDaemon/Protocol/UserProto.h"

namespace QvdRequest {

inline UserProto::RequestView View(const _USERPROTO_COMMON* request) {
  return UserProto::RequestView(std::span(reinterpret_cast<const std::uint8_t*>(request), request->length));
}

}  // namespace QvdRequest
