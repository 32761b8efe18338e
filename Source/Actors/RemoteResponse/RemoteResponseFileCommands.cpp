// The file commands of the remote-response actor: get (hand a file to the large-file upload) and
// download-rename (move a file the large-file download stored into place).
//
// Both leave the process's current directory alone (other threads resolve relative paths against
// it): paths are resolved and standardized as text. Download-rename takes its source only from inside
// the installation directory, through no symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "CoreUtils/Log.h"
#include "Platform/Root/Root.h"
#include "Source/Actors/RemoteResponse/FileMove.h"
#include "Source/Actors/RemoteResponse/RTRPaths.h"
#include "Source/Actors/RemoteResponse/RemoteResponseActor.h"
#include "Source/Events/Values/QVUniversalFields.h"
#include "Source/utils/Paths.h"

namespace {

// The canonical form of an existing path (symbolic links followed), or empty.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// Why `path` cannot be taken as a file (its last component not followed), or nothing when it is a
// regular file. `notFound` is the text for a path without readable attributes.
std::optional<std::string> RegularFileProblem(const std::string& path, const std::string& notFound) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return notFound;
  if (!S_ISREG(info.st_mode)) return "Enter a regular file.";
  return std::nullopt;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
  // The working directory must be one the command could enter, though it is never entered.
  const std::string directory = request->commandWorkingDirectory().value_or("");
  if (!IsDirectory(directory) || access(directory.c_str(), X_OK) != 0) {
    result.stdErr = "Invalid current working directory specified.";
    throwResponseEvent(request, bus, result);
    return;
  }
  const std::string path = RTRPaths::Resolved(directory, arguments.front());
  if (auto problem = RegularFileProblem(path, "Check your filename. Couldn't find '" + path + "'.")) {
    result.stdErr = *problem;
    throwResponseEvent(request, bus, result);
    return;
  }
  result.stdOut = path;
  throwResponseEvent(request, bus, result);
  throwLfoUploadDataEvent(request, path, bus);
}

void RemoteResponseActor::throwLfoUploadDataEvent(const Request& request, const std::string& filename, const Bus& bus) {
  Log::debug([&] { return "Throwing LfoUploadData for " + filename; });
  auto universalFields = std::make_shared<QVUniversalFields>();
  universalFields->setCloudRequestId(request->cloudRequestId());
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
  const std::string installation = Platform::SystemPath(Paths::installationPath);
  const std::string source = RTRPaths::Standardized(installation + "/" + *name);
  const std::string target = RTRPaths::Standardized(*targetDirectory + "/" + request->commandArg3().value_or(*name));

  // Only a file the download stored: inside the installation directory, reached through no link.
  const std::string realInstallation = RealPath(installation);
  const std::string realParent = RealPath(RTRPaths::Standardized(source + "/.."));
  const bool inside = RTRPaths::IsInside(source, installation) && !realInstallation.empty() &&
                      (realParent == realInstallation || RTRPaths::IsInside(realParent, realInstallation));
  const std::string notFound = "Couldn't find '" + *name + "'.";
  if (!inside) Log::error([&] { return "DownloadRename refused a source outside the installation: " + *name; });
  if (auto problem = inside ? RegularFileProblem(source, notFound) : notFound) {
    result.stdErr = *problem;
    throwResponseEvent(request, bus, result);
    return;
  }
  struct stat existing {};
  if (lstat(target.c_str(), &existing) == 0 && request->commandArg4() != std::optional<std::string>("true")) {
    result.stdErr = "File exists and overwrite not requested.";
    throwResponseEvent(request, bus, result);
    return;
  }
  if (auto moved = FileMove::Move(source, target); !moved) {
    result.stdErr = "Failed to move '" + *name + "' to '" + target + "':\n" + std::strerror(moved.error());
    throwResponseEvent(request, bus, result);
    return;
  }
  if (chmod(target.c_str(), kRenamedFileMode) != 0) {
    result.stdErr = "Failed to set permissions.";
  } else {
    result.stdOut = target;
  }
  throwResponseEvent(request, bus, result);
}
