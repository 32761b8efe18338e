#pragma once
// The request protocol between the kernel extension and QVDaemon: the 12-byte common header of every
// request and reply, the common reply CmdReturn, the request codes with their logged names, and the
// statuses the daemon answers with. Every integer is little-endian (the host's order).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "NtCompat/Status.h"

#pragma pack(push, 1)
struct _USERPROTO_COMMON {
  std::uint16_t command;  // 0xDD01 .. 0xDD26; the high byte 0xDD marks the protocol
  std::uint16_t version;  // 1, but 2 for 0xDD0F
  std::uint32_t length;   // the whole request or reply, header included
  std::uint32_t requestId;
};
struct CmdReturn {
  _USERPROTO_COMMON header;  // command 0xDD03, length 16
  std::uint32_t status;
};
#pragma pack(pop)
static_assert(sizeof(_USERPROTO_COMMON) == 12);
static_assert(sizeof(CmdReturn) == 16);

namespace UserProto {

inline constexpr std::uint16_t kCommandClass = 0xDD00;
inline constexpr std::uint16_t kFirstCommand = 0xDD01;
inline constexpr std::uint16_t kLastCommand = 0xDD26;
inline constexpr std::size_t kCommandCount = kLastCommand - kFirstCommand + 1;  // 38
inline constexpr std::size_t kMachHeaderSize = 24;  // the Mach message header before the request
inline constexpr std::size_t kTokenOffset = 20;     // the message id field: the kernel's token
inline constexpr std::uint32_t kNoRequestId = 0xFFFFFFFF;
inline constexpr std::size_t kContainmentRuleSize = 104;  // _NPM_RULE

enum Command : std::uint16_t {
  kDeleteFile = 0xDD01,
  kRenameFile = 0xDD02,
  kCmdReturn = 0xDD03,
  kLookupName = 0xDD04,
  kLookupNameReply = 0xDD05,
  kLookupAddress = 0xDD06,
  kLookupAddressReply = 0xDD07,
  kMkdir = 0xDD08,
  kGetIdStrings = 0xDD0C,
  kUnloadRequest = 0xDD0E,
  kProxyRequest = 0xDD0F,  // the only version-2 request
  kCrashReportsQuery = 0xDD16,
  kPidRequest = 0xDD18,
  kDomainRequest = 0xDD1A,
  kSignInfoRequest = 0xDD1C,
  kSetContainmentRules = 0xDD1E,
  kGetContainmentRules = 0xDD1F,
  kGetContainmentRulesResponse = 0xDD20,
  kPfRuleRequest = 0xDD21,
  kDirectoryListRequest = 0xDD25,
  kDirectoryListResponse = 0xDD26,
};

// Statuses the daemon sends (NT style).
inline constexpr NTSTATUS kStatusUnsuccessful = QvStatus(0xC0000001);
inline constexpr NTSTATUS kStatusNotImplemented = QvStatus(0xC0000002);
inline constexpr NTSTATUS kStatusAccessDenied = QvStatus(0xC0000022);
inline constexpr NTSTATUS kStatusNameNotFound = QvStatus(0xC0000034);
inline constexpr NTSTATUS kStatusDataError = QvStatus(0xC000003E);
inline constexpr NTSTATUS kStatusInsufficientResources = QvStatus(0xC000009A);
inline constexpr NTSTATUS kStatusNotADirectory = QvStatus(0xC0000103);
inline constexpr NTSTATUS kStatusFilesOpen = QvStatus(0xC0000107);
inline constexpr NTSTATUS kStatusNotFound = QvStatus(0xC0000225);

// The logged names of 0xDD01 .. 0xDD26, in code order.
extern const char* const proxyCmds[kCommandCount];

// The logged name of a code in 0xDD01 .. 0xDD26; none for any other.
std::optional<std::string_view> ProxyCmdName(std::uint16_t command);
// The text logged for a retired request, or none when the request is not a retired one.
std::optional<std::string_view> RetiredRequestText(std::uint16_t command);
// The version a request of this code must carry: 2 for 0xDD0F, 1 for every other.
std::uint16_t ExpectedVersion(std::uint16_t command);

// The CmdReturn for `request` (or the one without a request: version 1, id 0xFFFFFFFF).
CmdReturn MakeCmdReturn(NTSTATUS status, const _USERPROTO_COMMON* request);

// Reads the header from the first 12 bytes; none when fewer arrived.
std::optional<_USERPROTO_COMMON> ReadHeader(std::span<const std::uint8_t> bytes);

// The fields of a validated request, each read only when it lies wholly within the request's length.
class RequestView {
 public:
  explicit RequestView(std::span<const std::uint8_t> request) : bytes_(request) {}

  std::optional<std::uint32_t> Word(std::size_t offset) const;
  // The NUL-terminated text that starts at `offset` and ends (terminator included) within the request.
  std::optional<std::string_view> Text(std::size_t offset) const;
  // `count` records of `recordSize` bytes from `offset`, when all of them lie within the request
  // (computed in 64 bits, so a huge count cannot wrap).
  std::optional<std::span<const std::uint8_t>> Records(std::size_t offset, std::uint32_t count,
                                                       std::size_t recordSize) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Checks the fields of the requests that have a handler against the request's length: every text field
// ends within it, the rename's source length lands on its terminator and the containment rules' count
// times 104 fits. 0 or kStatusDataError. Codes without text or count fields pass.
NTSTATUS CheckRequestFields(std::span<const std::uint8_t> request);

// The checks a request handed over with `length` bytes goes through before it is dispatched: at least a
// header, the version its command needs (2 for 0xDD0F only, 1 for all others), a length field equal
// to `length`, and fields within the request (CheckRequestFields). 0 or kStatusDataError;
// `*withRequest` tells whether the refusal may name the request (false when not even a header came).
NTSTATUS ValidateRequest(std::span<const std::uint8_t> request, bool* withRequest);

}  // namespace UserProto
