#pragma once

// Counts the entries of a /proc folder of this process ("/proc/self/fd" for open descriptors,
// "/proc/self/task" for threads), so a test can show that nothing was left behind. The count includes
// the descriptor that reads the folder; compare counts taken the same way.

#include <dirent.h>

#include <cstddef>

namespace Testing {

inline std::size_t CountProcEntries(const char* folder) {
  std::size_t count = 0;
  if (DIR* entries = opendir(folder)) {
    while (const dirent* entry = readdir(entries)) count += entry->d_name[0] != '.';
    closedir(entries);
  }
  return count;
}

}  // namespace Testing
