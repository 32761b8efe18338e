#pragma once
// The kernel-extension tools' side of the simulator: which extensions are loaded, which the system's
// policy refuses for lack of user approval, which fail to load or unload, and which module extensions
// hold another one (so that it cannot be unloaded while they are loaded). One state file under the root
// holds it; the stubs of kextstat, kextload and kextunload (Tools/Stubs/Kext) read and change it and
// record every call in a log beside it, and tests script it and read the calls back.
//
// State file "/var/qvstubs/kext/state", one record per line, fields separated by tabs:
//   loaded <bundle id> <bundle directory>     unapproved <bundle id>     fail-load <bundle id>
//   fail-unload <bundle id>                   holds <holder id> <held id>
// Call log "/var/qvstubs/kext/calls": per call the tool's name and arguments, then "=> <exit status>",
// tab-separated.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::KernelSim {

class KextState {
 public:
  static constexpr int kExitRefusedForApproval = 27;

  // Paths under the root.
  static std::string StatePath();
  static std::string CallLogPath();

  // The current state (empty when there is no state file); none when the file cannot be read or holds a
  // line it does not know.
  static std::optional<KextState> Load();
  // Replaces the state file (a temporary renamed into place). False when it cannot be written.
  bool Save() const;

  bool IsLoaded(std::string_view bundleId) const;
  std::optional<std::string> LoadedPath(std::string_view bundleId) const;
  std::vector<std::string> LoadedIds() const;
  void MarkLoaded(const std::string& bundleId, const std::string& directory);
  void MarkUnloaded(std::string_view bundleId);
  // Loaded extensions that hold `bundleId`.
  std::vector<std::string> Holders(std::string_view bundleId) const;

  std::set<std::string> unapproved;
  std::set<std::string> failLoad;
  std::set<std::string> failUnload;
  std::vector<std::pair<std::string, std::string>> holds;  // holder, held

 private:
  std::vector<std::pair<std::string, std::string>> loaded_;  // id, directory, in load order
};

struct KextToolCall {
  std::vector<std::string> argv;  // the tool's name and its arguments
  int exitStatus = 0;
  bool operator==(const KextToolCall&) const = default;
};
std::vector<KextToolCall> ReadKextToolCalls();
void ClearKextToolCalls();

// One run of a tool ("kextstat", "kextload", "kextunload") against the state under the root: what it
// prints and its exit status. The call is recorded.
struct KextToolOutcome {
  int exitStatus = 0;
  std::string standardOutput;
  std::string standardError;
};
KextToolOutcome RunKextTool(std::string_view tool, const std::vector<std::string>& arguments);

// Puts the stub program (a copy, so that it finds the root from its own place) at
// /usr/sbin/kextstat, /sbin/kextload and /sbin/kextunload under the root, and links the real grep and
// rm at /usr/bin/grep and /bin/rm there, as the daemon runs them. False when something cannot be put.
bool InstallKextTools(const std::string& stubProgram);

}  // namespace Platform::KernelSim
