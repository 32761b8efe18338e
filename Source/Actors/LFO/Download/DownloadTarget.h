#pragma once
// Where a download lands: one plain file name directly inside the install directory. The name comes
// from an event (the cloud's or a manifest's), so it is held to a single path component, and nothing on
// the way follows a symbolic link: the directory and every file are opened relative to one directory
// descriptor with O_NOFOLLOW. A download is written into an exclusive temporary file beside the target,
// flushed, and renamed over the target only when its owner commits it (after the digests matched); a
// temporary that is not committed is removed, so a failed download leaves no partial file. A download
// that is killed cannot remove its temporary: each live temporary is locked by its writer, and the next
// download into the directory removes every temporary that nobody holds locked.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace LFO {

struct DownloadFileError {
  enum class Case : std::uint8_t {
    invalidName,      // not one plain path component
    openDirectory,    // the install directory
    createTemporary,  // the temporary file beside the target
    write,
    sync,
    rename,
  };
  Case kind = Case::invalidName;
  int code = 0;  // errno of the failed call (0 for invalidName)
  std::string name;

  friend bool operator==(const DownloadFileError&, const DownloadFileError&) = default;
};

std::string Describe(const DownloadFileError& error);

// One path component: not empty, not "." or "..", no "/" and no NUL, at most 255 bytes, and not shaped
// like a download's temporary (which the sweep would take for one left by a killed download).
bool IsPlainFileName(std::string_view name);

// True when `directory`/`name` is a regular file (a link is not followed) whose SHA-256 is `sha256`.
bool TargetFileMatches(const std::string& directory, std::string_view name, std::span<const std::uint8_t> sha256);

class DownloadTarget {
  struct Key {};

 public:
  // Opens `directory`, removes the temporaries that killed downloads left in it, and creates a new
  // temporary file in it for `name`.
  static std::expected<std::unique_ptr<DownloadTarget>, DownloadFileError> create(const std::string& directory,
                                                                                  std::string_view name);
  DownloadTarget(Key, int directoryFd, int fd, std::string name, std::string temporaryName);
  // Removes the temporary file unless it was committed.
  ~DownloadTarget();
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  std::optional<DownloadFileError> write(std::span<const std::uint8_t> bytes);
  // Flushes the file, renames it over the target (a link there is replaced, not followed) and flushes
  // the directory. After a failure the temporary is still removed by the destructor.
  std::optional<DownloadFileError> commit();

  const std::string& temporaryName() const { return temporaryName_; }

 private:
  int directoryFd_;
  int fd_;
  std::string name_;
  std::string temporaryName_;
  bool committed_ = false;
};

}  // namespace LFO
