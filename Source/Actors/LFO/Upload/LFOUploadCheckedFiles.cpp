#include "Source/Actors/LFO/Upload/LFOUploadCheckedFiles.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace LFO {

namespace {

struct Entry {
  std::optional<UuidBytes> cloudRequestID;
  std::string path;
  CheckedFile file;
};

std::mutex gLock;
std::deque<Entry> gEntries;

}  // namespace

void RememberCheckedFile(const std::optional<UuidBytes>& cloudRequestID, const std::string& path, CheckedFile file) {
  std::lock_guard lock(gLock);
  if (gEntries.size() >= kMaxCheckedFiles) gEntries.pop_front();
  gEntries.push_back(Entry{cloudRequestID, path, file});
}

std::optional<CheckedFile> TakeCheckedFile(const std::optional<UuidBytes>& cloudRequestID, const std::string& path) {
  std::lock_guard lock(gLock);
  const auto found = std::find_if(gEntries.begin(), gEntries.end(), [&](const Entry& entry) {
    return entry.cloudRequestID == cloudRequestID && entry.path == path;
  });
  if (found == gEntries.end()) return std::nullopt;
  const CheckedFile file = found->file;
  gEntries.erase(found);
  return file;
}

}  // namespace LFO
