#include "Source/SSLDaemon/Protocol/UserProto.h"

#include <cstring>

namespace UserProto {

namespace {
constexpr const char* kObsolete = "***obsolete***";
}

const char* const proxyCmds[kCommandCount] = {
    "DeleteFile",                   // 0xDD01
    "RenameFile",                   // 0xDD02
    "CmdReturn",                    // 0xDD03
    kObsolete,                      // 0xDD04
    kObsolete,                      // 0xDD05
    kObsolete,                      // 0xDD06
    kObsolete,                      // 0xDD07
    "Mkdir",                        // 0xDD08
    kObsolete,                      // 0xDD09
    kObsolete,                      // 0xDD0A
    kObsolete,                      // 0xDD0B
    kObsolete,                      // 0xDD0C
    kObsolete,                      // 0xDD0D
    "UnloadRequest",                // 0xDD0E
    kObsolete,                      // 0xDD0F
    kObsolete,                      // 0xDD10
    kObsolete,                      // 0xDD11
    kObsolete,                      // 0xDD12
    kObsolete,                      // 0xDD13
    kObsolete,                      // 0xDD14
    kObsolete,                      // 0xDD15
    kObsolete,                      // 0xDD16
    kObsolete,                      // 0xDD17
    kObsolete,                      // 0xDD18
    kObsolete,                      // 0xDD19
    kObsolete,                      // 0xDD1A
    kObsolete,                      // 0xDD1B
    kObsolete,                      // 0xDD1C
    kObsolete,                      // 0xDD1D
    "SetContainmentRulesRequest",   // 0xDD1E
    "GetContainmentRulesRequest",   // 0xDD1F
    "GetContainmentRulesResponse",  // 0xDD20
    kObsolete,                      // 0xDD21
    kObsolete,                      // 0xDD22
    kObsolete,                      // 0xDD23
    kObsolete,                      // 0xDD24
    "DirectoryListRequest",         // 0xDD25
    "DirectoryListResponse",        // 0xDD26
};

std::optional<std::string_view> ProxyCmdName(std::uint16_t command) {
  if (command < kFirstCommand || command > kLastCommand) return std::nullopt;
  return proxyCmds[command - kFirstCommand];
}

std::optional<std::string_view> RetiredRequestText(std::uint16_t command) {
  switch (command) {
    case kGetIdStrings:
      return "Get ID strings requests are no longer supported";
    case kProxyRequest:
      return "Proxy requests are no longer supported";
    case kCrashReportsQuery:
      return "Crash reports query requests are no longer supported";
    case kPidRequest:
      return "PID requests are no longer supported";
    case kDomainRequest:
      return "Domain requests are no longer supported";
    case kSignInfoRequest:
      return "SignInfo requests are no longer supported";
    case kPfRuleRequest:
      return "PF rule requests are no longer supported";
    default:
      return std::nullopt;
  }
}

std::uint16_t ExpectedVersion(std::uint16_t command) { return command == kProxyRequest ? 2 : 1; }

CmdReturn MakeCmdReturn(NTSTATUS status, const _USERPROTO_COMMON* request) {
  CmdReturn reply{};
  reply.header.command = kCmdReturn;
  reply.header.version = request != nullptr ? request->version : 1;
  reply.header.length = sizeof(CmdReturn);
  reply.header.requestId = request != nullptr ? request->requestId : kNoRequestId;
  reply.status = static_cast<std::uint32_t>(status);
  return reply;
}

std::optional<_USERPROTO_COMMON> ReadHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(_USERPROTO_COMMON)) return std::nullopt;
  _USERPROTO_COMMON header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

std::optional<std::uint32_t> RequestView::Word(std::size_t offset) const {
  if (offset > bytes_.size() || bytes_.size() - offset < 4) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, bytes_.data() + offset, 4);
  return value;
}

std::optional<std::string_view> RequestView::Text(std::size_t offset) const {
  if (offset >= bytes_.size()) return std::nullopt;
  const auto* start = reinterpret_cast<const char*>(bytes_.data() + offset);
  const std::size_t room = bytes_.size() - offset;
  const void* terminator = std::memchr(start, 0, room);
  if (terminator == nullptr) return std::nullopt;
  return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(terminator) - start));
}

std::optional<std::span<const std::uint8_t>> RequestView::Records(std::size_t offset, std::uint32_t count,
                                                                  std::size_t recordSize) const {
  const std::uint64_t total = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(recordSize);
  if (offset > bytes_.size() || total > bytes_.size() - offset) return std::nullopt;
  return bytes_.subspan(offset, static_cast<std::size_t>(total));
}

NTSTATUS CheckRequestFields(std::span<const std::uint8_t> request) {
  const auto header = ReadHeader(request);
  if (!header || header->length != request.size()) return kStatusDataError;
  const RequestView view(request);
  auto textAt = [&](std::size_t offset) { return view.Text(offset).has_value() ? STATUS_SUCCESS : kStatusDataError; };
  switch (header->command) {
    case kDeleteFile:
    case kMkdir:
      return textAt(12);
    case kRenameFile: {
      // The source runs for n bytes from offset 20 and ends on its terminator; the destination follows.
      const auto n = view.Word(12);
      if (!n) return kStatusDataError;
      const std::uint64_t terminatorAt = 20 + static_cast<std::uint64_t>(*n);
      if (terminatorAt >= request.size() || request[terminatorAt] != 0) return kStatusDataError;
      const auto source = view.Text(20);
      if (!source || source->size() != *n) return kStatusDataError;
      return textAt(static_cast<std::size_t>(terminatorAt) + 1);
    }
    case kLookupName:
    case kLookupAddress:
      if (!view.Word(12)) return kStatusDataError;
      return textAt(16);
    case kSetContainmentRules: {
      const auto count = view.Word(12);
      if (!count || !view.Records(16, *count, kContainmentRuleSize)) return kStatusDataError;
      return STATUS_SUCCESS;
    }
    case kDirectoryListRequest:
      if (!view.Word(12) || !view.Word(16)) return kStatusDataError;
      return textAt(20);
    default:
      return STATUS_SUCCESS;
  }
}

NTSTATUS ValidateRequest(std::span<const std::uint8_t> request, bool* withRequest) {
  const auto header = ReadHeader(request);
  *withRequest = header.has_value();
  if (!header) return kStatusDataError;
  if (header->version != ExpectedVersion(header->command)) return kStatusDataError;
  if (header->length != request.size()) return kStatusDataError;
  return CheckRequestFields(request);
}

}  // namespace UserProto
