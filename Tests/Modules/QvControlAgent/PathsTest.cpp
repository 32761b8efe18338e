// The fixed paths and identifiers.

#include <gtest/gtest.h>

#include "Modules/QvControlAgent/Utilities/Paths.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent {
namespace {

TEST(Paths, InstallDirectoryPathsHaveOneSeparatorBeforeTheirComponent) {
  const std::pair<const std::string&, const char*> cases[] = {
      {Paths::qvdaemon(), "QVDaemon"},
      {Paths::newQVDaemon(), "QVDaemon.new"},
      {Paths::morvekd(), "morvekd"},
      {Paths::newMorvekd(), "morvekd.new"},
      {Paths::newMorvekdPlist(), "com.quorvantine.morvekd.plist"},
      {Paths::quarantineDir(), "Quarantine"},
      {Paths::qvScriptsModulePrefix(), "QvScripts"},
      {Paths::qvDaemonModulePrefix(), "QvDaemon"},
      {Paths::ecbModulePrefix(), "ECB"},
      {Paths::pkgPrefix(), "Pkg"},
      {Paths::loader(), "loader.config"},
      {Paths::oldLoader(), "oldloader.config"},
      {Paths::usermodeSimpleStore(), "simplestore.plist"},
  };
  for (const auto& [path, component] : cases) EXPECT_EQ(path, std::string("/Library/QV/") + component);
  EXPECT_EQ(&Paths::loader(), &Paths::loader()) << "made once";
}

TEST(Paths, BundleIdsHoldTheSensorOnly) {
  EXPECT_EQ(QVBundleIDs(), std::vector<std::string>{"com.quorvantine.sensor"});
}

TEST(Paths, PolicyDatabaseUriUnderTheSystemRootIsTheFixedOne) {
  const std::string saved = Platform::RootPrefix();
  Platform::SetRootPrefix("/");
  EXPECT_EQ(Paths::kextPolicyDbUnderRoot(), Paths::kextPolicyDb);
  Platform::SetRootPrefix(saved);
}

}  // namespace
}  // namespace QvControlAgent
