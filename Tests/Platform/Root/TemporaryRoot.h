#pragma once
// A fresh temporary directory as the root prefix for the object's life. The previous prefix is put back
// before the directory is removed.

#include <string>

#include "Platform/Root/Root.h"
#include "Tests/Source/Core/Files/TempDir.h"

class TemporaryRoot {
 public:
  TemporaryRoot() : previous_(Platform::RootPrefix()) { Platform::SetRootPrefix(dir_.path()); }
  ~TemporaryRoot() { Platform::SetRootPrefix(previous_); }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::string previous_;
  TempDir dir_;
};
