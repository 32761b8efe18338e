#include "Source/Actors/RemoteResponse/CommandGroups.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CoreUtils/Log.h"
#include "Platform/Root/Root.h"

namespace CommandGroups {
namespace {

namespace fs = std::filesystem;

constexpr const char* kListDirectory = "/var/run/morvekd-rtr";
// Far above what a list of the few commands that run at once takes.
constexpr std::size_t kMaxListBytes = 64 * 1024;

// Fields of /proc/<pid>/stat that tell a process apart from a later one of the same id.
struct ProcessStat {
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long startTime = 0;  // clock ticks after boot
};
std::optional<ProcessStat> ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state (3), ppid (4), pgrp (5), session (6), ... starttime (22).
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  ProcessStat stat;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 5) stat.group = static_cast<pid_t>(std::atol(field.c_str()));
    if (index == 6) stat.session = static_cast<pid_t>(std::atol(field.c_str()));
    if (index == 22) {
      stat.startTime = std::strtoull(field.c_str(), nullptr, 10);
      return stat;
    }
  }
  return std::nullopt;
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The list file of process `pid` started at `startTime`.
std::string ListName(pid_t pid, unsigned long long startTime) {
  return std::to_string(pid) + "-" + std::to_string(startTime);
}

class RunningGroups {
 public:
  static RunningGroups& Shared() {
    static RunningGroups* const groups = [] {
      auto* made = new RunningGroups();  // never destroyed: the exit handler may run after static destruction
      std::atexit([] { Shared().KillAll(); });
      return made;
    }();
    return *groups;
  }
  void Add(pid_t group) {
    std::lock_guard guard(lock_);
    const auto stat = ReadStat(group);
    groups_.insert({group, stat ? stat->startTime : 0});
    Write();
  }
  void Remove(pid_t group) {
    std::lock_guard guard(lock_);
    std::erase_if(groups_, [&](const Listed& listed) { return listed.group == group; });
    Write();
  }

 private:
  struct Listed {
    pid_t group;
    unsigned long long startTime;
    bool operator<(const Listed& other) const { return group < other.group; }
  };

  void KillAll() {
    std::lock_guard guard(lock_);
    for (const Listed& listed : groups_) kill(-listed.group, SIGKILL);
    groups_.clear();
    Write();
  }

  // Rewrites this process's list (removed when empty), through a temporary file, so a reader never
  // finds half a list. Nothing found under either name is followed or written through.
  void Write() {
    const auto self = ReadStat(getpid());
    if (!self) return;
    const std::string path = Platform::SystemPath(kListDirectory);
    const std::string name = ListName(getpid(), self->startTime);
    if (groups_.empty()) {
      unlink((path + "/" + name).c_str());
      return;
    }
    std::error_code error;
    fs::create_directories(path, error);
    std::string text = BootId() + "\n" + std::to_string(getsid(0)) + "\n";
    for (const Listed& listed : groups_)
      text += std::to_string(listed.group) + " " + std::to_string(listed.startTime) + "\n";
    const int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string temporary = name + ".new";
    if (directory >= 0) unlinkat(directory, temporary.c_str(), 0);
    const int fd = directory < 0 ? -1
                                 : openat(directory, temporary.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < text.size();) {
      const ssize_t put = write(fd, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      written = put > 0;
      if (written) done += static_cast<std::size_t>(put);
    }
    if (fd >= 0) close(fd);
    if (written) written = renameat(directory, temporary.c_str(), directory, name.c_str()) == 0;
    if (!written) {
      if (fd >= 0) unlinkat(directory, temporary.c_str(), 0);
      Log::error([&] { return "Unable to list the running commands in " + path + "/" + name; });
    }
    if (directory >= 0) close(directory);
  }

  std::mutex lock_;
  std::set<Listed> groups_;
};

// True when some process is in `group` and in `session`.
bool HasMembers(pid_t group, pid_t session) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = ReadStat(static_cast<pid_t>(std::atol(name.c_str())));
    if (stat && stat->group == group && stat->session == session) return true;
  }
  return false;
}

// The text of the list `name` in the folder `directory`: a regular file (no link followed, no FIFO
// waited on) no larger than any list this program writes; else nothing.
std::optional<std::string> ReadList(int directory, const std::string& name) {
  const int fd = openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= kMaxListBytes) {
    std::string bytes(kMaxListBytes + 1, '\0');
    std::size_t length = 0;
    while (length < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + length, bytes.size() - length);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      length += static_cast<std::size_t>(got);
    }
    bytes.resize(length);
    if (length <= kMaxListBytes) text = std::move(bytes);  // else it grew since its size was taken
  }
  close(fd);
  return text;
}

// Ends the groups that the list `name` in `directory` names, if its program has ended, and removes it.
// Whatever is not a list this program could have written is left alone.
void EndListed(int directory, const std::string& name, const std::string& bootId) {
  const auto dash = name.find('-');
  if (dash == std::string::npos || name.ends_with(".new")) return;
  const auto owner = static_cast<pid_t>(std::atol(name.substr(0, dash).c_str()));
  const auto ownerStat = ReadStat(owner);
  if (ownerStat && ListName(owner, ownerStat->startTime) == name) return;  // its program still runs

  const std::optional<std::string> list = ReadList(directory, name);
  if (!list) return;
  std::istringstream in(*list);
  std::string listBoot;
  pid_t session = 0;
  std::getline(in, listBoot);
  in >> session;
  pid_t group = 0;
  unsigned long long startTime = 0;
  while (listBoot == bootId && in >> group >> startTime) {
    if (group <= 1) continue;
    const auto leader = ReadStat(group);
    const bool listedOne =
        leader ? leader->startTime == startTime && leader->group == group : HasMembers(group, session);
    if (!listedOne) continue;
    Log::info([&] { return "Ending the command group " + std::to_string(group) + " left by an ended daemon"; });
    kill(-group, SIGKILL);
  }
  unlinkat(directory, name.c_str(), 0);
}

}  // namespace

void Add(pid_t group) { RunningGroups::Shared().Add(group); }
void Remove(pid_t group) { RunningGroups::Shared().Remove(group); }

void EndOrphaned() {
  const std::string bootId = BootId();
  const std::string path = Platform::SystemPath(kListDirectory);
  const int directory = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path, error)) {
    EndListed(directory, entry.path().filename().string(), bootId);
  }
  close(directory);
}

}  // namespace CommandGroups
