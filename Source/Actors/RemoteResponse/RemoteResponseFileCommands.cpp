// The file commands of the remote-response actor: get (hand a file to the large-file upload) and
// download-rename (move a file the large-file download stored into place).
//
// Both leave the process's current directory alone (other threads resolve relative paths against
// it): paths are resolved and standardized as text, then reached through no link a user could have put
// on them (see PathWalk.h). Download-rename takes its source only from inside the installation
// directory, through no symbolic link below it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "CoreUtils/Log.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/LFO/Upload/LFOUploadCheckedFiles.h"
#include "Source/Actors/RemoteResponse/FileMove.h"
#include "Source/Actors/RemoteResponse/RTRPaths.h"
#include "Source/Actors/RemoteResponse/RemoteResponseActor.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Events/Typed/ObjCPopulator.h"
#include "Source/Events/Values/QVUniversalFields.h"
#include "Source/utils/Paths.h"

namespace {

std::string NotFound(const std::string& path) { return "Check your filename. Couldn't find '" + path + "'."; }

// Why `path` cannot be taken as a file, or nothing when it is a regular file, whose attributes are then
// in `checked`. The path is walked as PathWalk walks it (one that runs through a user's link cannot be
// found) and its last component is not followed (a link there is no regular file).
std::optional<std::string> RegularFileProblem(const std::string& path, struct stat* checked) {
  const std::string notFound = NotFound(path);
  const auto parent = PathWalk::OpenParent(path);
  if (!parent) return parent.error() == EISDIR ? "Enter a regular file." : notFound;
  if (fstatat(parent->folder.get(), parent->name.c_str(), checked, AT_SYMLINK_NOFOLLOW) != 0) return notFound;
  if (!S_ISREG(checked->st_mode)) return "Enter a regular file.";
  return std::nullopt;
}

}  // namespace

void RemoteResponseActor::handleGetCommand(const Request& request, const Bus& bus) {
  Log::debug("Received GET Command");
  const std::vector<std::string> arguments = getCommandArguments(*request);
  if (!arguments.empty()) Log::debug([&] { return "File requested for upload: " + arguments.front(); });
  RTRResult result = RTRResult::init();
  result.taskProcessingCompleted = true;
  if (arguments.size() != 1) {
    result.errorCode = QVUInt16Number::numberWithValue(kInvalidCommandCode);
    result.errorText = kInvalidCommandText;
    Log::error([&] { return "Received get command with wrong argument count - " + std::to_string(arguments.size()); });
    throwResponseEvent(request, bus, result);
    return;
  }
  // The working directory must be one the command could enter, though it is never entered: a folder
  // reached through no user's link.
  const std::string directory = request->commandWorkingDirectory().value_or("");
  const std::string path = RTRPaths::Resolved(directory, arguments.front());
  // Looked at on a reader thread, shared with the look: one that is given up on (a file system that
  // stopped answering) may end long after the command was answered as a file that cannot be found.
  struct Look {
    bool directoryFound = false;
    std::optional<std::string> problem;
    struct stat checked {};
  };
  auto look = std::make_shared<Look>();
  const NTSTATUS status = fileChecks_.Run([look, directory, path] {
    look->directoryFound = PathWalk::OpenFolder(directory).has_value();
    if (look->directoryFound) look->problem = RegularFileProblem(path, &look->checked);
  });
  if (status != STATUS_SUCCESS) {
    result.stdErr = NotFound(path);
    throwResponseEvent(request, bus, result);
    return;
  }
  if (!look->directoryFound) {
    result.stdErr = "Invalid current working directory specified.";
    throwResponseEvent(request, bus, result);
    return;
  }
  if (look->problem) {
    result.stdErr = *look->problem;
    throwResponseEvent(request, bus, result);
    return;
  }
  result.stdOut = path;
  throwResponseEvent(request, bus, result);
  // The upload walks the path again later: it sends the file only when it is the one checked here.
  LFO::RememberCheckedFile(request->cloudRequestId(), path,
                           {.device = static_cast<std::uint64_t>(look->checked.st_dev),
                            .inode = static_cast<std::uint64_t>(look->checked.st_ino)});
  throwLfoUploadDataEvent(request, path, bus);
}

void RemoteResponseActor::throwLfoUploadDataEvent(const Request& request, const std::string& filename, const Bus& bus) {
  Log::debug([&] { return "Throwing LfoUploadData for " + filename; });
  auto universalFields = std::make_shared<QVUniversalFields>();
  universalFields->setCloudRequestId(request->cloudRequestId());
  TypedEvents::ScopedBuildBus onItsBus(bus->busComponent());
  auto upload = QVEventLfoUploadDataMacV1::initWithLfoUploadFlags({
      .lfoUploadFlags = QVUInt32Number::numberWithValue(kGetUploadFlags),
      .targetFileName = filename,
      .attemptNumber = QVUInt16Number::numberWithValue(kGetFirstAttempt),
      .uploadId = nullptr,
      .symmetricKey = std::nullopt,
      .initializationVector = std::nullopt,
      .sHA256HashData = std::nullopt,
      .universalFields = universalFields,
  });
  if (upload == nullptr) {
    Log::error([&] { return "Unable to build the upload request for " + filename; });
    return;
  }
  bus->throwEvent(upload);
}

void RemoteResponseActor::handleDownloadRenameCommand(const Request& request, const Bus& bus) {
  Log::debug("Receieved DownloadRename Command");
  RTRResult result = RTRResult::init();
  result.taskProcessingCompleted = true;
  const auto name = request->commandArg1();
  const auto targetDirectory = request->commandArg2();
  if (!name || !targetDirectory) {
    result.errorCode = QVUInt16Number::numberWithValue(kInvalidCommandCode);
    result.errorText = kInvalidCommandText;
    Log::error("Received DownloadRename command without filename and target directory.");
    throwResponseEvent(request, bus, result);
    return;
  }
  Log::debug([&] { return "File requested for rename: " + *name; });
  const std::string installation = RTRPaths::Standardized(Platform::SystemPath(Paths::installationPath));
  const std::string source = RTRPaths::Standardized(installation + "/" + *name);
  const std::string target = RTRPaths::Standardized(*targetDirectory + "/" + request->commandArg3().value_or(*name));

  // Only a file the download stored: inside the installation directory, reached through no link below it.
  std::expected<FileMove::Source, int> found = std::unexpected(ENOENT);
  if (RTRPaths::IsInside(source, installation)) {
    const std::string below = source.substr(installation.size() + (installation == "/" ? 0 : 1));
    if (const auto top = PathWalk::OpenFolder(installation)) found = FileMove::FindSourceBelow(top->get(), below);
  } else {
    Log::error([&] { return "DownloadRename refused a source outside the installation: " + *name; });
  }
  if (!found) {
    const int error = found.error();
    result.stdErr = error == ELOOP || error == EISDIR || error == EINVAL ? std::string("Enter a regular file.")
                                                                         : "Couldn't find '" + *name + "'.";
    throwResponseEvent(request, bus, result);
    return;
  }
  // The target's folder is opened once; the check, the move and the mode act on what was opened.
  const auto slash = target.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string targetName = slash == std::string::npos ? target : target.substr(slash + 1);
  const auto failedMove = [&](int error) {
    result.stdErr = "Failed to move '" + *name + "' to '" + target + "':\n" + std::strerror(error);
    throwResponseEvent(request, bus, result);
  };
  const auto folder = FileMove::OpenFolder(folderPath);
  if (!folder) return failedMove(folder.error());
  const bool replace = request->commandArg4() == std::optional<std::string>("true");
  struct stat existing {};
  const bool exists = fstatat(folder->get(), targetName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // Without an overwrite request nothing is replaced, also when an entry appears after this check.
  const std::expected<PathWalk::Fd, int> moved =
      exists && !replace ? std::unexpected(EEXIST) : FileMove::Move(*found, folder->get(), targetName, replace);
  if (!moved && moved.error() == EEXIST && !replace) {
    result.stdErr = "File exists and overwrite not requested.";
    throwResponseEvent(request, bus, result);
    return;
  }
  if (!moved) return failedMove(moved.error());
  // Through the moved file's own descriptor: the name may lead elsewhere by now.
  if (fchmod(moved->get(), kRenamedFileMode) != 0) {
    result.stdErr = "Failed to set permissions.";
  } else {
    result.stdOut = target;
  }
  throwResponseEvent(request, bus, result);
}
