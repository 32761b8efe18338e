#pragma once
// Every program the tool runs and every file it touches, as the fixed system paths. They are logical
// paths: the code that runs a program or opens a file places it under the root prefix
// (Platform::SystemPath; Platform/Process does so for program paths).

#include <string>
#include <string_view>
#include <vector>

namespace QvControlAgent {

struct Paths {
  static constexpr std::string_view launchctl = "/bin/launchctl";
  static constexpr std::string_view pkgutil = "/usr/sbin/pkgutil";
  static constexpr std::string_view kextstat = "/usr/sbin/kextstat";
  static constexpr std::string_view kextunload = "/sbin/kextunload";
  static constexpr std::string_view csrutil = "/usr/bin/csrutil";
  static constexpr std::string_view sqlite3 = "/usr/bin/sqlite3";
  static constexpr std::string_view sysctl = "/usr/sbin/sysctl";
  static constexpr std::string_view ls = "/bin/ls";
  static constexpr std::string_view sysdiagnose = "/usr/bin/sysdiagnose";
  static constexpr std::string_view open = "/usr/bin/open";
  static constexpr std::string_view tar = "/usr/bin/tar";
  static constexpr std::string_view installer = "/usr/sbin/installer";
  // The kernel-extension policy database as an SQLite URI opened read-only.
  static constexpr std::string_view kextPolicyDb = "file:///var/db/SystemPolicyConfiguration/KextPolicy?mode=ro";
  static constexpr std::string_view loadedExtensionsFolder = "/Library/Extensions";
  static constexpr std::string_view quorvantineDir = "/Library/QV";
  static constexpr std::string_view qvdaemonPlist = "/Library/LaunchDaemons/com.quorvantine.userdaemon.plist";
  static constexpr std::string_view morvekdPlist = "/Library/LaunchDaemons/com.quorvantine.morvekd.plist";
  static constexpr std::string_view quarantineExt = "qvq";
  static constexpr std::string_view moduleSuffix = ".module";
  static constexpr std::string_view pkgSuffix = ".pkg";

  // Inside the install directory: "/Library/QV/" and one component, made on first use.
  static const std::string& qvdaemon();
  static const std::string& newQVDaemon();
  static const std::string& morvekd();
  static const std::string& newMorvekd();
  static const std::string& newMorvekdPlist();
  static const std::string& quarantineDir();
  static const std::string& qvScriptsModulePrefix();
  static const std::string& qvDaemonModulePrefix();
  static const std::string& ecbModulePrefix();
  static const std::string& pkgPrefix();
  static const std::string& loader();
  static const std::string& oldLoader();
  static const std::string& usermodeSimpleStore();

  // kextPolicyDb with its file path under the root prefix, percent-encoded where a URI needs it (a root
  // holding "?", "#", "%" or a space would otherwise change what the URI names).
  static std::string kextPolicyDbUnderRoot();
};

// The kernel-extension bundle ids that the tool checks and unloads.
const std::vector<std::string>& QVBundleIDs();

}  // namespace QvControlAgent
