#include "Platform/KernelSim/KextState.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Root/Root.h"

namespace Platform::KernelSim {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool EnsureParent(const std::string& path) {
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  return !error;
}

void RecordCall(std::string_view tool, const std::vector<std::string>& arguments, int exitStatus) {
  const std::string path = KextState::CallLogPath();
  if (!EnsureParent(path)) return;
  std::ofstream out(path, std::ios::app);
  out << tool;
  for (const std::string& argument : arguments) out << '\t' << argument;
  out << "\t=> " << exitStatus << '\n';
}

// The CFBundleIdentifier of an extension bundle's Info.plist, read as plain text.
std::optional<std::string> BundleIdentifier(const std::string& bundleDirectory) {
  std::ifstream in(Platform::SystemPath(bundleDirectory + "/Contents/Info.plist"));
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::size_t key = text.find("<key>CFBundleIdentifier</key>");
  if (key == std::string::npos) return std::nullopt;
  const std::size_t open = text.find("<string>", key);
  if (open == std::string::npos) return std::nullopt;
  const std::size_t close = text.find("</string>", open);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(open + 8, close - open - 8);
}

KextToolOutcome Kextstat(const KextState& state) {
  KextToolOutcome outcome;
  outcome.standardOutput = "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n";
  int index = 100;
  for (const std::string& id : state.LoadedIds()) {
    char line[512];
    std::snprintf(line, sizeof line, "  %3d    0 0xffffff7f8%07x 0x5000     0x5000     %s (1.0.0) <5 4 3 1>\n", index,
                  index * 0x5000, id.c_str());
    outcome.standardOutput += line;
    ++index;
  }
  return outcome;
}

KextToolOutcome Kextload(KextState& state, const std::vector<std::string>& arguments) {
  KextToolOutcome outcome;
  if (arguments.size() != 3 || arguments[0] != "-r") {
    outcome.exitStatus = 64;
    outcome.standardError = "usage: kextload -r <dependency folder> <bundle>\n";
    return outcome;
  }
  const std::string& bundle = arguments[2];
  const auto id = BundleIdentifier(bundle);
  if (!id) {
    outcome.exitStatus = 71;
    outcome.standardError = "kextload: " + bundle + " is not a kernel extension bundle\n";
  } else if (state.unapproved.contains(*id)) {
    outcome.exitStatus = KextState::kExitRefusedForApproval;
    outcome.standardError = "kextload: " + *id + " is not approved by the user\n";
  } else if (state.failLoad.contains(*id)) {
    outcome.exitStatus = 1;
    outcome.standardError = "kextload: " + *id + " failed to load\n";
  } else {
    state.MarkLoaded(*id, bundle);
    if (!state.Save()) {
      outcome.exitStatus = 1;
      outcome.standardError = "kextload: cannot record the state\n";
    }
  }
  return outcome;
}

KextToolOutcome Kextunload(KextState& state, const std::vector<std::string>& arguments) {
  KextToolOutcome outcome;
  if (arguments.size() != 2 || arguments[0] != "-b") {
    outcome.exitStatus = 64;
    outcome.standardError = "usage: kextunload -b <bundle id>\n";
    return outcome;
  }
  const std::string& id = arguments[1];
  if (!state.IsLoaded(id)) {
    outcome.exitStatus = 1;
    outcome.standardError = "kextunload: " + id + " is not loaded\n";
  } else if (const auto holders = state.Holders(id); !holders.empty()) {
    outcome.exitStatus = 1;
    outcome.standardError = "kextunload: " + id + " is in use by " + holders.front() + "\n";
  } else if (state.failUnload.contains(id)) {
    outcome.exitStatus = 1;
    outcome.standardError = "kextunload: " + id + " failed to unload\n";
  } else {
    state.MarkUnloaded(id);
    if (!state.Save()) {
      outcome.exitStatus = 1;
      outcome.standardError = "kextunload: cannot record the state\n";
    }
  }
  return outcome;
}

}  // namespace

std::string KextState::StatePath() { return Platform::SystemPath("/var/qvstubs/kext/state"); }
std::string KextState::CallLogPath() { return Platform::SystemPath("/var/qvstubs/kext/calls"); }

std::optional<KextState> KextState::Load() {
  KextState state;
  std::error_code error;
  if (!fs::exists(StatePath(), error)) return error ? std::nullopt : std::optional<KextState>(state);
  std::ifstream in(StatePath());
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto fields = SplitTabs(line);
    const std::string& kind = fields[0];
    if (kind == "loaded" && fields.size() == 3) {
      state.loaded_.emplace_back(fields[1], fields[2]);
    } else if (kind == "unapproved" && fields.size() == 2) {
      state.unapproved.insert(fields[1]);
    } else if (kind == "fail-load" && fields.size() == 2) {
      state.failLoad.insert(fields[1]);
    } else if (kind == "fail-unload" && fields.size() == 2) {
      state.failUnload.insert(fields[1]);
    } else if (kind == "holds" && fields.size() == 3) {
      state.holds.emplace_back(fields[1], fields[2]);
    } else {
      return std::nullopt;
    }
  }
  return state;
}

bool KextState::Save() const {
  const std::string path = StatePath();
  if (!EnsureParent(path)) return false;
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [id, directory] : loaded_) out << "loaded\t" << id << '\t' << directory << '\n';
    for (const std::string& id : unapproved) out << "unapproved\t" << id << '\n';
    for (const std::string& id : failLoad) out << "fail-load\t" << id << '\n';
    for (const std::string& id : failUnload) out << "fail-unload\t" << id << '\n';
    for (const auto& [holder, held] : holds) out << "holds\t" << holder << '\t' << held << '\n';
    out.flush();
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

bool KextState::IsLoaded(std::string_view bundleId) const { return LoadedPath(bundleId).has_value(); }

std::optional<std::string> KextState::LoadedPath(std::string_view bundleId) const {
  for (const auto& [id, directory] : loaded_) {
    if (id == bundleId) return directory;
  }
  return std::nullopt;
}

std::vector<std::string> KextState::LoadedIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, directory] : loaded_) ids.push_back(id);
  return ids;
}

void KextState::MarkLoaded(const std::string& bundleId, const std::string& directory) {
  MarkUnloaded(bundleId);
  loaded_.emplace_back(bundleId, directory);
}

void KextState::MarkUnloaded(std::string_view bundleId) {
  std::erase_if(loaded_, [&](const auto& entry) { return entry.first == bundleId; });
}

std::vector<std::string> KextState::Holders(std::string_view bundleId) const {
  std::vector<std::string> holders;
  for (const auto& [holder, held] : holds) {
    if (held == bundleId && IsLoaded(holder)) holders.push_back(holder);
  }
  return holders;
}

std::vector<KextToolCall> ReadKextToolCalls() {
  std::vector<KextToolCall> calls;
  std::ifstream in(KextState::CallLogPath());
  std::string line;
  while (std::getline(in, line)) {
    auto fields = SplitTabs(line);
    if (fields.size() < 2 || fields.back().rfind("=> ", 0) != 0) continue;
    KextToolCall call;
    call.exitStatus = std::atoi(fields.back().c_str() + 3);
    fields.pop_back();
    call.argv = std::move(fields);
    calls.push_back(std::move(call));
  }
  return calls;
}

void ClearKextToolCalls() {
  std::error_code ignored;
  fs::remove(KextState::CallLogPath(), ignored);
}

KextToolOutcome RunKextTool(std::string_view tool, const std::vector<std::string>& arguments) {
  KextToolOutcome outcome;
  auto state = KextState::Load();
  if (!state) {
    outcome.exitStatus = 1;
    outcome.standardError = std::string(tool) + ": the state file " + KextState::StatePath() + " is unreadable\n";
  } else if (tool == "kextstat") {
    outcome = Kextstat(*state);
  } else if (tool == "kextload") {
    outcome = Kextload(*state, arguments);
  } else if (tool == "kextunload") {
    outcome = Kextunload(*state, arguments);
  } else {
    outcome.exitStatus = 64;
    outcome.standardError = "unknown kext tool " + std::string(tool) + "\n";
  }
  RecordCall(tool, arguments, outcome.exitStatus);
  return outcome;
}

bool InstallKextTools(const std::string& stubProgram) {
  std::error_code error;
  for (const char* tool : {"/usr/sbin/kextstat", "/sbin/kextload", "/sbin/kextunload"}) {
    const fs::path target = Platform::SystemPath(tool);
    fs::create_directories(target.parent_path(), error);
    if (error) return false;
    fs::copy_file(stubProgram, target, fs::copy_options::overwrite_existing, error);
    if (error) return false;
    fs::permissions(target,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    error);
    if (error) return false;
  }
  for (const auto& [link, real] : {std::pair{"/usr/bin/grep", "grep"}, std::pair{"/bin/rm", "rm"}}) {
    const fs::path target = Platform::SystemPath(link);
    if (fs::exists(fs::symlink_status(target))) continue;
    fs::create_directories(target.parent_path(), error);
    if (error) return false;
    // The real tool, wherever this system keeps it.
    fs::path found;
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      if (fs::exists(fs::path(folder) / real)) {
        found = fs::path(folder) / real;
        break;
      }
    }
    if (found.empty()) return false;
    fs::create_symlink(found, target, error);
    if (error) return false;
  }
  return true;
}

}  // namespace Platform::KernelSim
