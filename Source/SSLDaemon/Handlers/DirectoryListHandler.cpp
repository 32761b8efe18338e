// GetDirectoryList: the names in one directory (one level, hidden names included, in the order the
// file system gives them), answered with a listing reply of its own (0xDD26) or its 29-byte error form.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Source/SSLDaemon/Channel/Channel.h"
#include "Source/SSLDaemon/Handlers/KernelPath.h"
#include "Source/SSLDaemon/Handlers/RequestFields.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"
#include "Source/SSLDaemon/Handlers/RootFolder.h"

namespace {

constexpr std::size_t kListFixed = 24;     // header, echo, status and entry count
constexpr std::size_t kErrorLength = 29;   // the fixed fields and five zero bytes
constexpr std::size_t kEntryOverhead = 5;  // the entry length word and the terminator
static_assert(QvdHandlers::kMaxDirectoryListReply <= UINT32_MAX);

std::size_t EntrySize(std::string_view name) { return name.size() + kEntryOverhead; }

void PutFixed(std::vector<std::uint8_t>& reply, const _USERPROTO_COMMON& request, std::uint32_t echo, NTSTATUS status,
              std::uint32_t count) {
  QvdRequest::PutReplyHeader(reply, UserProto::kDirectoryListResponse, request);
  QvdRequest::Put32(reply, 12, echo);
  QvdRequest::Put32(reply, 16, static_cast<std::uint32_t>(status));
  QvdRequest::Put32(reply, 20, count);
}

void SendError(std::int64_t token, const _USERPROTO_COMMON& request, std::uint32_t echo, NTSTATUS status) {
  const std::vector<std::uint8_t> reply = QvdHandlers::MakeDirectoryListError(request, echo, status);
  if (Upcall(token, reply.data(), reply.size()) != kUpcallSent) QVM_LOG_ERROR("Write error responding to kernel");
}

}  // namespace

namespace QvdHandlers {

std::expected<std::vector<std::string>, int> ReadDirectoryNames(int folder, std::size_t maxReply) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(fd), &::closedir);
  if (!handle) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  std::size_t size = kListFixed;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    size += EntrySize(entry->d_name);
    if (size > maxReply) return std::unexpected(EOVERFLOW);
    names.emplace_back(entry->d_name);
  }
  if (errno != 0) return std::unexpected(errno);
  return names;
}

std::vector<std::uint8_t> MakeDirectoryListReply(const _USERPROTO_COMMON& request, std::uint32_t echo,
                                                 const std::vector<std::string>& names) {
  std::size_t size = kListFixed;
  for (const std::string& name : names) {
    size += EntrySize(name);
    if (size > kMaxDirectoryListReply) return {};
  }
  if (names.empty()) size = kListFixed + 1;
  std::vector<std::uint8_t> reply(size, 0);
  PutFixed(reply, request, echo, STATUS_SUCCESS, static_cast<std::uint32_t>(names.size()));
  std::size_t offset = kListFixed;
  for (const std::string& name : names) {
    const std::uint32_t entryLength = static_cast<std::uint32_t>(name.size() + 1);
    if (reply.size() - offset < entryLength + 4u) break;  // never past the reply's end
    QvdRequest::Put32(reply, offset, entryLength);
    std::memcpy(reply.data() + offset + 4, name.data(), name.size());  // the terminator is already 0
    offset += 4 + entryLength;
  }
  return reply;
}

std::vector<std::uint8_t> MakeDirectoryListError(const _USERPROTO_COMMON& request, std::uint32_t echo,
                                                 NTSTATUS status) {
  std::vector<std::uint8_t> reply(kErrorLength, 0);
  PutFixed(reply, request, echo, status, 0);
  return reply;
}

}  // namespace QvdHandlers

void GetDirectoryList(std::int64_t token, const _USERPROTO_COMMON* request) {
  const UserProto::RequestView view = QvdRequest::View(request);
  const auto echo = view.Word(12);
  const auto path = view.Text(20);
  if (!echo || !view.Word(16) || !path) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  const std::string directory(*path);
  std::vector<std::uint8_t> reply;
  try {
    const auto resolved = QvdKernelPath::Resolve(directory);
    auto folder = resolved ? QvdKernelPath::RootFolder().Open(*resolved) : std::unexpected(ENOENT);
    auto names = folder ? QvdHandlers::ReadDirectoryNames(folder->get(), QvdHandlers::kMaxDirectoryListReply)
                        : std::unexpected(folder.error());
    if (names) reply = QvdHandlers::MakeDirectoryListReply(*request, *echo, *names);
    if ((names && reply.empty()) || (!names && names.error() == EOVERFLOW)) {
      // No reply that long reaches the kernel: answered as an undeliverable listing is.
      QVM_LOG_ERROR("Directory %s lists more than %u bytes", directory,
                    static_cast<unsigned>(QvdHandlers::kMaxDirectoryListReply));
      SendError(token, *request, *echo, UserProto::kStatusUnsuccessful);
      return;
    }
    if (!names) {
      QVM_LOG_ERROR("Error obtaining contents of directory %s: %@", directory,
                    std::string(std::strerror(names.error())));
      SendError(token, *request, *echo, UserProto::kStatusNotFound);
      return;
    }
    QVM_LOG_DEBUG("Building directory list with %d files", static_cast<int>(names->size()));
  } catch (const std::bad_alloc&) {
    QVM_LOG_ERROR("Unable to allocate memory for directory list response");
    SendError(token, *request, *echo, UserProto::kStatusInsufficientResources);
    return;
  }
  QVM_LOG_DEBUG("Sending response length %u", static_cast<unsigned>(reply.size()));
  if (Upcall(token, reply.data(), reply.size()) != kUpcallSent) {
    QVM_LOG_ERROR("Write error returning directory list");
    SendError(token, *request, *echo, UserProto::kStatusUnsuccessful);
  }
}
