#pragma once
// The files of the install directory that the daemon opens itself, under the root prefix.

#include <string>

struct Paths {
  static constexpr const char* installationPath = "/Library/QV";
  // "/Library/QV/simplestore.plist": the simple key/value store.
  static std::string usermodeSimpleStore();
  // "/Library/QV/registry.base": the agent identity file.
  static std::string registryBase();
};
