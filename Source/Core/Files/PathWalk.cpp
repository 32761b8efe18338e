#include "Source/Core/Files/PathWalk.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <new>
#include <vector>

namespace PathWalk {
namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

// Puts the components of `path` in front of `components`, "." and empty ones left out.
void PushComponents(std::deque<std::string>& components, std::string_view path) {
  std::deque<std::string> split;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") split.emplace_back(part);
    at = slash + 1;
  }
  components.insert(components.begin(), split.begin(), split.end());
}

// A folder as the walk entered it.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// The folder the walk starts from, and its identity as the first of the trail.
std::expected<Fd, int> OpenStart(bool absolute, std::vector<Identity>& trail) {
  Fd fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  trail.assign(1, Identity{info.st_dev, info.st_ino});
  return fd;
}

std::expected<Fd, int> Walk(std::string_view path) {
  if (path.empty()) return std::unexpected(ENOENT);
  // The folders entered from the start to the current one: ".." must lead back to the one before, as a
  // folder its user moved elsewhere meanwhile would take ".." wherever the user chose.
  std::vector<Identity> trail;
  auto start = OpenStart(path.front() == '/', trail);
  if (!start) return start;
  Fd fd = std::move(*start);
  std::deque<std::string> components;
  PushComponents(components, path);
  int links = 0;
  while (!components.empty()) {
    const std::string name = std::move(components.front());
    components.pop_front();
    Fd next(::openat(fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next || ::fstat(next.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) {
      const Identity entered{info.st_dev, info.st_ino};
      if (name != "..") {
        trail.push_back(entered);
      } else if (trail.size() > 1) {
        trail.pop_back();
        if (trail.back() != entered) return std::unexpected(ESTALE);
      } else {
        trail.back() = entered;  // above the start: its parent, as the kernel takes it
      }
      fd = std::move(next);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) return std::unexpected(ENOTDIR);
    if (++links > kMaxLinks || !OnlyRootChanges(fd.get())) return std::unexpected(ELOOP);
    // The link is read through the descriptor just checked, never by its name again.
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(next.get(), "", target, sizeof target);
    if (length < 0) return std::unexpected(errno);
    if (length == 0 || static_cast<std::size_t>(length) >= sizeof target) return std::unexpected(ENAMETOOLONG);
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') {
      auto root = OpenStart(true, trail);
      if (!root) return root;
      fd = std::move(*root);
    }
    PushComponents(components, text);
  }
  return fd;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool OnlyRootChanges(int folder) {
  struct stat info {};
  return ::fstat(folder, &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<Fd, int> OpenFolder(std::string_view path) {
  try {
    return Walk(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

std::expected<Parent, int> OpenParent(std::string_view path) {
  if (path.empty()) return std::unexpected(ENOENT);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
  const std::string_view folder = slash == std::string_view::npos ? std::string_view(".")
                                  : slash == 0                    ? std::string_view("/")
                                                                  : path.substr(0, slash);
  try {
    auto opened = Walk(folder);
    if (!opened) return std::unexpected(opened.error());
    return Parent{std::move(*opened), std::string(name)};
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

std::expected<Fd, int> OpenRegularFileAt(int folder, const std::string& name, struct stat* info) {
  Fd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat checked {};
  if (!entry || ::fstat(entry.get(), &checked) != 0) return std::unexpected(errno);
  if (S_ISLNK(checked.st_mode)) return std::unexpected(ELOOP);
  if (S_ISDIR(checked.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(checked.st_mode)) return std::unexpected(EINVAL);
  // Reopening the checked descriptor through /proc opens that very file, whatever its name leads to now.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", entry.get());
  Fd file(::open(self, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0) return std::unexpected(errno);
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) return std::unexpected(ESTALE);
  if (info != nullptr) *info = opened;
  return file;
}

std::expected<Fd, int> OpenRegularFile(std::string_view path, struct stat* info) {
  auto parent = OpenParent(path);
  if (!parent) return std::unexpected(parent.error());
  return OpenRegularFileAt(parent->folder.get(), parent->name, info);
}

}  // namespace PathWalk
