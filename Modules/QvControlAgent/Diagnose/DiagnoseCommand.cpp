#include "Modules/QvControlAgent/Diagnose/DiagnoseCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Diagnose/DiagnoseSteps.h"
#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Modules/QvControlAgent/Utilities/Subprocess.h"
#include "Modules/QvControlAgent/Utilities/SystemErrors.h"
#include "Modules/QvControlAgent/Utilities/TemporaryItem.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent {

Result<std::string> DiagnoseAction::run() {
  Log::debug("Gathering diagnostics");
  // Any user can make names in the temporary folder, and the archive's name follows from the work
  // directory's, which appears there minutes before the archive is made. So both live in a private
  // folder (mode 0700, a name nobody else could have taken): the work directory and the archive beside
  // it, which alone stays.
  auto folder =
      temporaryItem(Platform::SystemPath("/tmp"), std::string(program_invocation_short_name) + "_diagnose_XXXXXXXX",
                    makeTemporaryDirectory);
  if (!folder) return failure(folder.error());
  const std::string& privateFolder = *folder;
  const std::string directory = privateFolder + "/" + std::filesystem::path(privateFolder).filename().string();
  std::error_code ignored;
  if (::mkdir(directory.c_str(), 0700) != 0) {
    const int error = errno;
    std::filesystem::remove_all(privateFolder, ignored);
    return failure(SystemError(NSError::from(error, "temporaryItem(in:format:function:)", "Creating temporary item")));
  }

  // Each step is best effort: its error leaves its item out and the next step runs.
  (void)Diagnose::gatherOutputOfSysctlQv(directory, "start");
  (void)Diagnose::gatherSysdiagnose(directory);
  (void)Diagnose::gatherExtensionList(directory);
  (void)Diagnose::gatherKextPolicy(directory);
  Diagnose::gatherStats(directory);
  (void)Diagnose::gatherOutputOfSysctlQv(directory, "end");
  (void)Diagnose::gatherContentsOfQuorvantineFolder(directory);

  auto archive = Diagnose::compress(directory, std::nullopt);
  if (!archive) {
    std::filesystem::remove_all(privateFolder, ignored);
    return failure(archive.error());
  }
  // Shows the archive in the file browser; how that goes does not matter.
  (void)Subprocess::run(std::string(Paths::open), {"-R", *archive});
  std::filesystem::remove_all(directory, ignored);
  return "Morvek sensor diagnostics are complete. Please send this file to Quorvantine Support: " + *archive;
}

Result<std::unique_ptr<Action>> DiagnoseCommand::parse(const std::vector<std::string>&) const {
  return std::make_unique<DiagnoseAction>();
}

}  // namespace QvControlAgent
