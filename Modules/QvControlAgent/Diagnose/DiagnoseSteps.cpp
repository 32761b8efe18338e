#include "Modules/QvControlAgent/Diagnose/DiagnoseSteps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Stats/Service.h"
#include "Modules/QvControlAgent/Utilities/FileURL.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Platform/Process/Process.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent {

namespace fs = std::filesystem;

std::string ProcessExecutionError::description() const {
  return "Executing " + (launchPath.empty() ? std::string("<none>") : launchPath) + " terminated with exit code " +
         std::to_string(status) + ".";
}

std::string CompressError::description() const { return "Failed to compress " + fileURLString(path, true); }

namespace Diagnose {
namespace {

SystemError FileSystemError(const std::error_code& error, std::string function, std::string detail) {
  return SystemError(NSError::from(error.value(), std::move(function), std::move(detail)));
}

// Runs `program` to its end with the tool's standard streams, or with standard output on `outputFd`.
Result<void> RunToEnd(std::string_view program, const std::vector<std::string>& arguments, int outputFd) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Platform::Process::Options options;
  options.captureOutput = false;
  options.standardOutputFd = outputFd;
  auto result = Platform::Process::Run(argv, options);
  if (!result) {
    return failure(SystemError(
        NSError::from(result.error().error, "run(launchPath:arguments:)", "Running " + std::string(program))));
  }
  const int status = result->Exited() ? result->exitStatus : 128 + result->terminatingSignal;
  if (status != 0) return failure(ProcessExecutionError(std::string(program), status));
  return {};
}

std::string Joined(const std::string& directory, std::string_view name) {
  return (fs::path(directory) / std::string(name)).string();
}

// The file path of a "file://" URL, without its query.
std::string FilePathOfURL(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  return std::string(url.substr(0, url.find('?')));
}

// The daemon writes temporaries beside its files and renames them while the folder is copied: an
// entry listed and gone before its copy is no failure, it is just not copied.
bool Vanished(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// Copies the quarantine folder `from` as `to` with only the metadata files that lie directly in it.
Result<void> CopyQuarantineMetadata(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directory(to, error);
  if (error) return failure(FileSystemError(error, "copyItem(at:to:)", "Creating " + to.string()));
  for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
    const fs::path& item = it->path();
    if (item.extension() != "." + std::string(Paths::quarantineExt)) continue;
    if (!fs::is_regular_file(fs::symlink_status(item, error))) continue;
    fs::copy_file(item, to / item.filename(), error);
    if (Vanished(error)) continue;
    if (error) return failure(FileSystemError(error, "copyItem(at:to:)", "Copying " + item.string()));
  }
  // A folder that cannot be listed leaves its copy empty.
  return {};
}

// Copies `from` as `to`: directories with their contents, symbolic links as links, regular files;
// sockets, pipes and devices are left out, and so is an entry that vanished before its copy. Inside
// the top level, the folder named `quarantine` keeps only its metadata files. The first failing copy
// ends it.
Result<void> CopyTree(const fs::path& from, const fs::path& to, const std::string& quarantine) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(from, error);
  if (Vanished(error)) return {};
  if (error) return failure(FileSystemError(error, "copyItem(at:to:)", "Reading " + from.string()));
  if (fs::is_symlink(status)) {
    fs::copy_symlink(from, to, error);
  } else if (fs::is_regular_file(status)) {
    fs::copy_file(from, to, error);
  } else if (fs::is_directory(status)) {
    fs::create_directory(to, error);
    if (error) return failure(FileSystemError(error, "copyItem(at:to:)", "Creating " + to.string()));
    for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
      const fs::path& item = it->path();
      auto copied = !quarantine.empty() && item.filename() == quarantine && fs::is_directory(fs::symlink_status(item))
                        ? CopyQuarantineMetadata(item, to / item.filename())
                        : CopyTree(item, to / item.filename(), std::string());
      if (!copied) return copied;
    }
  }
  if (error && !Vanished(error)) {
    return failure(FileSystemError(error, "copyItem(at:to:)", "Copying " + from.string()));
  }
  return {};
}

}  // namespace

Result<void> capture(const std::string& outputFile, std::string_view program,
                     const std::vector<std::string>& arguments) {
  // The file exists (empty) whatever happens next.
  if (const int made = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); made >= 0) {
    ::close(made);
  }
  const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return failure(SystemError(NSError::from(errno, "capture(in:outputOf:_:)", "Opening " + outputFile)));
  }
  auto ran = RunToEnd(program, arguments, fd);
  ::close(fd);
  return ran;
}

Result<void> gatherOutputOfSysctlQv(const std::string& directory, const std::string& iterationName) {
  Log::debug("Capturing the output of `sysctl qv`");
  return capture(Joined(directory, "sysctl-qv-" + iterationName + ".txt"), Paths::sysctl, {"qv"});
}

Result<void> gatherSysdiagnose(const std::string& directory) {
  Log::info("Capturing sysdiagnose (this will take a few minutes)");
  // Standard input is /dev/null: nothing is ever typed at it.
  return RunToEnd(Paths::sysdiagnose, {"-n", "-b", "-f", directory, "-u"}, -1);
}

Result<void> gatherExtensionList(const std::string& directory) {
  Log::debug("Listing contents of " + std::string(Paths::loadedExtensionsFolder) + " directory");
  return capture(Joined(directory, "ls-LibraryExtensions.txt"), Paths::ls,
                 {"-la", Platform::SystemPath(Paths::loadedExtensionsFolder)});
}

Result<void> gatherKextPolicy(const std::string& directory) {
  Log::debug("Copying system's KEXT policy");
  const fs::path source = Platform::SystemPath(FilePathOfURL(Paths::kextPolicyDb));
  std::error_code error;
  fs::copy_file(source, fs::path(directory) / source.filename(), error);
  if (error) return failure(FileSystemError(error, "copyItem(at:to:)", "Copying " + source.string()));
  return {};
}

void gatherStats(const std::string& directory) {
  Log::debug("Capturing the output of `morvekctl stats`");
  std::string text = "error";
  Service service;
  if (service.connect()) {
    auto [answered, answer] = service.statistics();
    if (answered) text = std::move(answer);
  }
  service.invalidate();
  std::ofstream(Joined(directory, "morvekctl-stats.txt"), std::ios::binary | std::ios::trunc) << text;
}

Result<void> gatherContentsOfQuorvantineFolder(const std::string& directory) {
  Log::debug("Copying contents of " + std::string(Paths::quorvantineDir) + " directory");
  std::string name(Paths::quorvantineDir);
  std::erase(name, '/');
  const std::string quarantine = fs::path(Paths::quarantineDir()).filename().string();
  return CopyTree(Platform::SystemPath(Paths::quorvantineDir), Joined(directory, name), quarantine);
}

Result<std::string> compress(const std::string& directory, const std::optional<std::string>& destination) {
  Log::debug("Compressing results");
  fs::path path(directory);
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  const std::string parent = path.parent_path().string();
  const std::string name = path.filename().string();
  const std::string archive = Joined(destination.value_or(parent), name + ".tgz");
  // The archive holds the agent's identity and the quarantine's metadata: only its owner may read it.
  // Made here, new (never an existing file or link), before tar writes into it. The folder's name comes
  // from the program's own name: after "--", one starting with "-" is never read as an option.
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(CompressError(directory));
  ::close(fd);
  const auto result =
      Subprocess::run(std::string(Paths::tar), {"czf", archive, "--exclude", "*.tmp", "-C", parent, "--", name});
  if (result.status != 0) {
    ::unlink(archive.c_str());
    return failure(CompressError(directory));
  }
  return archive;
}

}  // namespace Diagnose
}  // namespace QvControlAgent
