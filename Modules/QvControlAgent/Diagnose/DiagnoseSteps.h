#pragma once
// The steps of "diagnose": each gathers one item into the work directory (a real path, under the root
// prefix) or fails with its error, which the command discards; and the archive of the work directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

// An outside program ended with a status other than 0.
struct ProcessExecutionError final : RuntimeError {
  std::string launchPath;  // empty when the process had none
  int status = 0;
  ProcessExecutionError(std::string path, int exitStatus) : launchPath(std::move(path)), status(exitStatus) {}
  std::string description() const override;
};

// tar could not pack the directory.
struct CompressError final : RuntimeError {
  std::string path;  // the directory
  explicit CompressError(std::string directory) : path(std::move(directory)) {}
  std::string description() const override;
};

namespace Diagnose {

// Runs `program` (a fixed system path) with `arguments`, its standard output going to `outputFile`
// (created empty first), its standard error the tool's. A status other than 0 is a
// ProcessExecutionError; what the program wrote stays in the file.
Result<void> capture(const std::string& outputFile, std::string_view program,
                     const std::vector<std::string>& arguments);

// "sysctl-qv-<iterationName>.txt": the output of "sysctl qv".
Result<void> gatherOutputOfSysctlQv(const std::string& directory, const std::string& iterationName);
// Whatever sysdiagnose writes into the directory.
Result<void> gatherSysdiagnose(const std::string& directory);
// "ls-LibraryExtensions.txt": the listing of the system's kernel-extension directory.
Result<void> gatherExtensionList(const std::string& directory);
// "KextPolicy": a copy of the kernel-extension approval database.
Result<void> gatherKextPolicy(const std::string& directory);
// "morvekctl-stats.txt": the daemon's statistics text, or "error" when it cannot be had.
void gatherStats(const std::string& directory);
// "LibraryQV": a copy of the install directory in which the quarantine folder holds only the
// quarantine metadata files (extension "qvq"): quarantined contents are never copied.
Result<void> gatherContentsOfQuorvantineFolder(const std::string& directory);

// Packs `directory` into "<its name>.tgz" in `destination` (its parent when none), leaving out "*.tmp"
// files; the archive is created readable by its owner only. The archive's path, or CompressError (no
// archive is left then).
Result<std::string> compress(const std::string& directory, const std::optional<std::string>& destination);

}  // namespace Diagnose
}  // namespace QvControlAgent
