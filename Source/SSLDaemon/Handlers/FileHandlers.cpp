// DeleteFile, RenameFile and MkdirPath: file-system operations by path, answered with CmdReturn. Each
// walks to the folder that holds the path's last part through the open root (a user's link on the way
// is refused with ELOOP, which each call's table answers as 0xC0000001) and acts relative to that
// folder's descriptor; delete and rename then act on the last part itself, link or not.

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

using QvdKernelPath::RootFolder;

constexpr mode_t kDirectoryMode = 0700;

// 0 when `name` in `folder` names something, its link followed as the walk follows one; else the errno.
int ExistenceError(const RootFolder& root, int folder, const std::string& name) {
  const auto target = root.OpenFrom(folder, name);
  return target ? 0 : target.error();
}

NTSTATUS Delete(const RootFolder& root, const std::string& path) {
  const auto last = QvdKernelPath::SplitLast(path);
  const auto folder = root.Open(last.folder);
  if (!folder) return QvdErrno::StatStatus(folder.error());
  if (const int error = ExistenceError(root, folder->get(), last.name)) return QvdErrno::StatStatus(error);
  if (::unlinkat(folder->get(), last.name.c_str(), 0) != 0) return QvdErrno::UnlinkStatus(errno);
  return STATUS_SUCCESS;
}

NTSTATUS Rename(const RootFolder& root, const std::string& source, const std::string& destination) {
  const auto from = QvdKernelPath::SplitLast(source), to = QvdKernelPath::SplitLast(destination);
  const auto fromFolder = root.Open(from.folder);
  if (!fromFolder) return QvdErrno::StatStatus(fromFolder.error());
  if (const int error = ExistenceError(root, fromFolder->get(), from.name)) return QvdErrno::StatStatus(error);
  const auto toFolder = root.Open(to.folder);
  if (!toFolder) return QvdErrno::RenameStatus(toFolder.error());
  if (::renameat(fromFolder->get(), from.name.c_str(), toFolder->get(), to.name.c_str()) != 0) {
    return QvdErrno::RenameStatus(errno);
  }
  return STATUS_SUCCESS;
}

// Creates every directory that leads up to the last "/" of `path`, each in the folder walked to before
// it.
NTSTATUS MakeDirectories(const RootFolder& root, std::string_view path) {
  auto folder = root.Open("/");
  std::size_t start = 1;
  for (std::size_t slash = path.find('/', start); slash != std::string_view::npos; slash = path.find('/', start)) {
    const std::string name(path.substr(start, slash - start));
    start = slash + 1;
    if (!folder) return QvdErrno::MkdirStatus(folder.error());
    if (::mkdirat(folder->get(), name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return QvdErrno::MkdirStatus(errno);
    }
    folder = root.OpenFrom(folder->get(), name + "/");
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
