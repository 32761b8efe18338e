#pragma once
// The bytes of a request the channel handed over (exactly its length field's worth), and the words of
// the replies the handlers build.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Source/SSLDaemon/Protocol/UserProto.h"

namespace QvdRequest {

inline UserProto::RequestView View(const _USERPROTO_COMMON* request) {
  return UserProto::RequestView(std::span(reinterpret_cast<const std::uint8_t*>(request), request->length));
}

// A 32-bit little-endian word at `offset` of a reply sized to hold it.
inline void Put32(std::vector<std::uint8_t>& reply, std::size_t offset, std::uint32_t value) {
  std::memcpy(reply.data() + offset, &value, sizeof value);
}

// The common header of a reply to `request`: its command, the request's version and id, and the
// reply's whole size.
inline void PutReplyHeader(std::vector<std::uint8_t>& reply, std::uint16_t command, const _USERPROTO_COMMON& request) {
  const _USERPROTO_COMMON header{command, request.version, static_cast<std::uint32_t>(reply.size()), request.requestId};
  std::memcpy(reply.data(), &header, sizeof header);
}

}  // namespace QvdRequest
