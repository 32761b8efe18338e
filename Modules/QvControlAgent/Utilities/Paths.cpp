#include "Modules/QvControlAgent/Utilities/Paths.h"

#include "Modules/QvControlAgent/Utilities/FileURL.h"
#include "Platform/Root/Root.h"

namespace QvControlAgent {
namespace {

std::string InInstallDir(std::string_view component) {
  return std::string(Paths::quorvantineDir) + "/" + std::string(component);
}

}  // namespace

#define QV_INSTALL_PATH(name, component)                     \
  const std::string& Paths::name() {                         \
    static const std::string path = InInstallDir(component); \
    return path;                                             \
  }
QV_INSTALL_PATH(qvdaemon, "QVDaemon")
QV_INSTALL_PATH(newQVDaemon, "QVDaemon.new")
QV_INSTALL_PATH(morvekd, "morvekd")
QV_INSTALL_PATH(newMorvekd, "morvekd.new")
QV_INSTALL_PATH(newMorvekdPlist, "com.quorvantine.morvekd.plist")
QV_INSTALL_PATH(quarantineDir, "Quarantine")
QV_INSTALL_PATH(qvScriptsModulePrefix, "QvScripts")
QV_INSTALL_PATH(qvDaemonModulePrefix, "QvDaemon")
QV_INSTALL_PATH(ecbModulePrefix, "ECB")
QV_INSTALL_PATH(pkgPrefix, "Pkg")
QV_INSTALL_PATH(loader, "loader.config")
QV_INSTALL_PATH(oldLoader, "oldloader.config")
QV_INSTALL_PATH(usermodeSimpleStore, "simplestore.plist")
#undef QV_INSTALL_PATH

std::string Paths::kextPolicyDbUnderRoot() {
  constexpr std::string_view kScheme = "file://";
  const std::string_view uri = kextPolicyDb;
  const std::size_t query = uri.find('?');
  const std::string_view filePath = uri.substr(kScheme.size(), query - kScheme.size());
  return std::string(kScheme) + percentEncodedPath(Platform::SystemPath(filePath)) + std::string(uri.substr(query));
}

const std::vector<std::string>& QVBundleIDs() {
  static const std::vector<std::string> ids{"com.quorvantine.sensor"};
  return ids;
}

}  // namespace QvControlAgent
