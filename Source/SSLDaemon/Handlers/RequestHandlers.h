#pragma once
// The operations the kernel extension asks QVDaemon to carry out, one handler per request code. Each
// is called by the channel on a worker with the kernel's token and a request the channel validated
// (header, length, text fields, rule count), answers the kernel itself and keeps no state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "NtCompat/Status.h"
#include "Platform/KernelClient/Wire.h"
#include "Source/SSLDaemon/Protocol/UserProto.h"

void DeleteFile(std::int64_t token, const _USERPROTO_COMMON* request);
void RenameFile(std::int64_t token, const _USERPROTO_COMMON* request);
void LookupName(std::int64_t token, const _USERPROTO_COMMON* request);
void LookupAddress(std::int64_t token, const _USERPROTO_COMMON* request);
void MkdirPath(std::int64_t token, const _USERPROTO_COMMON* request);
void UnloadSensor(std::int64_t token, const _USERPROTO_COMMON* request);
void SetContainmentRules(std::int64_t token, const _USERPROTO_COMMON* request);
void GetContainmentRules(std::int64_t token, const _USERPROTO_COMMON* request);
void GetDirectoryList(std::int64_t token, const _USERPROTO_COMMON* request);

// Installs every handler above with the channel (SetRequestHandler).
void InstallRequestHandlers();

namespace QvdHandlers {

// The argument vector of the uninstall mode.
inline constexpr const char* s_UninstallSensor[] = {"/Library/QV/morvekctl", "uninstall", nullptr};
inline constexpr const char* kMorvekdLabel = "system/com.quorvantine.morvekd";
inline constexpr const char* kUserDaemonLabel = "system/com.quorvantine.userdaemon";
inline constexpr const char* kLaunchctl = "/bin/launchctl";
// launchctl's exit status for a bootout that is under way: the only one taken as success.
inline constexpr int kBootoutInProgress = 36;

// Boots a launchd job out through launchctl: success only on its "bootout in progress" status.
NTSTATUS Bootout(const char* label);

// The lookup reply (0xDD05 or 0xDD07) for `request` carrying `text` (empty: nothing found). An address
// is NUL-padded to a 16-byte field.
std::vector<std::uint8_t> MakeLookupReply(std::uint16_t command, const _USERPROTO_COMMON& request,
                                          const std::string& text);
// The largest listing reply: the largest structure the user client takes in one call. A longer listing
// could never be delivered, so a directory is read no further than this (at most 21,841 names of one
// byte) however many entries a user puts in it.
inline constexpr std::size_t kMaxDirectoryListReply = Platform::KernelClient::Wire::kMaxStructSize;

// The names in the folder `folder` (any descriptor of it, O_PATH too), "." and ".." left out, in the
// order the file system gives them; read only while their listing reply stays within `maxReply` bytes:
// EOVERFLOW past that, else the errno of a failure.
std::expected<std::vector<std::string>, int> ReadDirectoryNames(int folder, std::size_t maxReply);

// The listing reply (0xDD26) of `names` in the given order, empty when it would be longer than
// kMaxDirectoryListReply (every length field then fits its 32 bits); and the 29-byte error reply.
std::vector<std::uint8_t> MakeDirectoryListReply(const _USERPROTO_COMMON& request, std::uint32_t echo,
                                                 const std::vector<std::string>& names);
std::vector<std::uint8_t> MakeDirectoryListError(const _USERPROTO_COMMON& request, std::uint32_t echo, NTSTATUS status);

// How an unload or uninstall request ends the process once its work is done (std::exit by default;
// tests record the status instead). The process is ended once: a later unload waits for that end.
// Set while no request is being handled; setting it lets such waiting unloads return.
using ProcessEnd = void (*)(int status);
void SetProcessEnd(ProcessEnd end);

}  // namespace QvdHandlers
