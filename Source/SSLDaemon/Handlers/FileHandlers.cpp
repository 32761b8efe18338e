// DeleteFile, RenameFile and MkdirPath: file-system operations by path, answered with CmdReturn.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Platform/Root/Root.h"
#include "Source/SSLDaemon/Channel/Channel.h"
#include "Source/SSLDaemon/Handlers/ErrnoStatus.h"
#include "Source/SSLDaemon/Handlers/KernelPath.h"
#include "Source/SSLDaemon/Handlers/RequestFields.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"

namespace {

constexpr mode_t kDirectoryMode = 0700;

NTSTATUS Delete(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return QvdErrno::StatStatus(errno);
  if (::unlink(path.c_str()) != 0) return QvdErrno::UnlinkStatus(errno);
  return STATUS_SUCCESS;
}

NTSTATUS Rename(const std::string& source, const std::string& destination) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return QvdErrno::StatStatus(errno);
  if (::rename(source.c_str(), destination.c_str()) != 0) return QvdErrno::RenameStatus(errno);
  return STATUS_SUCCESS;
}

// Creates every directory that leads up to the last "/" of `path`.
NTSTATUS MakeDirectories(std::string_view path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string directory = Platform::SystemPath(path.substr(0, i));
    if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return QvdErrno::MkdirStatus(errno);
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
  SendResponse(token, resolved ? Delete(Platform::SystemPath(*resolved)) : QvdErrno::StatStatus(ENOENT), request);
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
    status = Rename(Platform::SystemPath(*from), Platform::SystemPath(*to));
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
    status = resolved ? MakeDirectories(*resolved) : QvdErrno::MkdirStatus(ENOENT);
  }
  SendResponse(token, status, request);
}
