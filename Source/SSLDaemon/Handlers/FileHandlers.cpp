// DeleteFile, RenameFile and MkdirPath: file-system operations by path, answered with CmdReturn. Each
// reaches the folder that holds the path's last part through the open root, so no link under the root
// leads an operation outside it; delete and rename then act on the last part itself, link or not.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Source/SSLDaemon/Channel/Channel.h"
#include "Source/SSLDaemon/Handlers/ErrnoStatus.h"
#include "Source/SSLDaemon/Handlers/KernelPath.h"
#include "Source/SSLDaemon/Handlers/RequestFields.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"
#include "Source/SSLDaemon/Handlers/RootFolder.h"

namespace {

using QvdKernelPath::OwnedFd;
using QvdKernelPath::RootFolder;

constexpr mode_t kDirectoryMode = 0700;

// 0 when `resolved` names something, following links within the root; otherwise the errno.
int ExistenceError(const RootFolder& root, const std::string& resolved) {
  const OwnedFd target(root.Open(resolved, O_PATH));
  return target.get() < 0 ? -target.get() : 0;
}

NTSTATUS Delete(const RootFolder& root, const std::string& path) {
  if (const int error = ExistenceError(root, path)) return QvdErrno::StatStatus(error);
  const auto last = QvdKernelPath::SplitLast(path);
  const OwnedFd folder(root.Open(last.folder, O_PATH | O_DIRECTORY));
  if (folder.get() < 0) return QvdErrno::StatStatus(-folder.get());
  if (::unlinkat(folder.get(), last.name.c_str(), 0) != 0) return QvdErrno::UnlinkStatus(errno);
  return STATUS_SUCCESS;
}

NTSTATUS Rename(const RootFolder& root, const std::string& source, const std::string& destination) {
  if (const int error = ExistenceError(root, source)) return QvdErrno::StatStatus(error);
  const auto from = QvdKernelPath::SplitLast(source), to = QvdKernelPath::SplitLast(destination);
  const OwnedFd fromFolder(root.Open(from.folder, O_PATH | O_DIRECTORY));
  if (fromFolder.get() < 0) return QvdErrno::StatStatus(-fromFolder.get());
  const OwnedFd toFolder(root.Open(to.folder, O_PATH | O_DIRECTORY));
  if (toFolder.get() < 0) return QvdErrno::RenameStatus(-toFolder.get());
  if (::renameat(fromFolder.get(), from.name.c_str(), toFolder.get(), to.name.c_str()) != 0) {
    return QvdErrno::RenameStatus(errno);
  }
  return STATUS_SUCCESS;
}

// Creates every directory that leads up to the last "/" of `path`, each in the folder before it.
NTSTATUS MakeDirectories(const RootFolder& root, std::string_view path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const auto last = QvdKernelPath::SplitLast(path.substr(0, i));
    const OwnedFd folder(root.Open(last.folder, O_PATH | O_DIRECTORY));
    if (folder.get() < 0) return QvdErrno::MkdirStatus(-folder.get());
    if (::mkdirat(folder.get(), last.name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return QvdErrno::MkdirStatus(errno);
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

// A path that is not absolute names nothing under the root: each call answers it as a missing name.

void DeleteFile(std::int64_t token, const _USERPROTO_COMMON* request) {
  const auto path = QvdRequest::View(request).Text(12);
  if (!path) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  const auto resolved = QvdKernelPath::Resolve(*path);
  SendResponse(token, resolved ? Delete(RootFolder(), *resolved) : QvdErrno::StatStatus(ENOENT), request);
}

void RenameFile(std::int64_t token, const _USERPROTO_COMMON* request) {
  const UserProto::RequestView view = QvdRequest::View(request);
  const auto length = view.Word(12);
  const auto source = view.Text(20);
  // The destination starts one byte after the source's n bytes.
  const auto destination = length ? view.Text(20 + static_cast<std::size_t>(*length) + 1) : std::nullopt;
  if (!source || !destination || source->size() != *length) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  const auto from = QvdKernelPath::Resolve(*source), to = QvdKernelPath::Resolve(*destination);
  NTSTATUS status;
  if (!from) {
    status = QvdErrno::StatStatus(ENOENT);
  } else if (!to) {
    status = QvdErrno::RenameStatus(ENOENT);
  } else {
    status = Rename(RootFolder(), *from, *to);
  }
  SendResponse(token, status, request);
}

void MkdirPath(std::int64_t token, const _USERPROTO_COMMON* request) {
  const auto path = QvdRequest::View(request).Text(12);
  if (!path) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  NTSTATUS status = STATUS_SUCCESS;  // an empty path leads through no directory
  if (!path->empty()) {
    const auto resolved = QvdKernelPath::Resolve(*path);
    status = resolved ? MakeDirectories(RootFolder(), *resolved) : QvdErrno::MkdirStatus(ENOENT);
  }
  SendResponse(token, status, request);
}
