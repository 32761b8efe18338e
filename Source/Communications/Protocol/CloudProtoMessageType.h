#pragma once
// The magic table: for every magic, its message type's name, header version, fixed size, the largest
// message accepted from a peer, and its parser. The cloud-session types are built in; the large-file
// types are parsed by the code that owns those protocols, which registers its parsers here.

#include <cstdint>
#include <optional>

#include "Source/Communications/Protocol/CloudProtoMessage.h"

namespace Communications {

using CloudProtoParser = MessageParseResult (*)(ByteView wholeMessage);

// A message of the cloud session is never larger than an Event carrying the largest packaged event.
inline constexpr std::uint32_t kMaxCloudSessionMessageSize = 20 + 65536;

struct CloudProtoMessageType {
  CloudProtoMagic magic{};
  const char* name = "";
  CloudProtoMessageVersion version = 1;
  std::uint32_t fixedSize = 0;
  // The receive path refuses a header announcing more than this (it is the only bound on what a peer
  // can make the reader allocate).
  std::uint32_t maxSize = 0;
  // None while the owning protocol has not registered its parser.
  CloudProtoParser parser = nullptr;
};

// The table row of `magic`; none for a magic outside the table.
std::optional<CloudProtoMessageType> messageType(CloudProtoMagic magic);

// Installs the parser and size limit of a table row (the large-file protocols). False for a magic
// outside the table or a limit below the type's fixed size.
bool RegisterMessageParser(CloudProtoMagic magic, CloudProtoParser parser, std::uint32_t maxSize);

// Parses a whole message by its header's magic: an unknown magic, or one without a parser, fails with
// invalidMagic.
MessageParseResult ParseMessage(CloudProtoMagic magic, ByteView wholeMessage);

}  // namespace Communications
