#pragma once
// A temporary root with a recording stand-in for the control tool at /Library/QV/morvekctl: each run
// appends its arguments as one line. The previous root comes back at the end.

#include "Platform/Root/Root.h"
#include "Tests/Source/Core/Files/TempDir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Actors::Update::Testing {

class ControlToolStandIn {
 public:
  ControlToolStandIn() : previousRoot_(Platform::RootPrefix()) {
    Platform::SetRootPrefix(root_.path());
    std::filesystem::create_directories(root_ / "Library/QV");
    const std::string tool = root_ / "Library/QV/morvekctl";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "calls") << "'\nexit 0\n";
    ::chmod(tool.c_str(), 0755);
  }
  ~ControlToolStandIn() { Platform::SetRootPrefix(previousRoot_); }
  ControlToolStandIn(const ControlToolStandIn&) = delete;
  ControlToolStandIn& operator=(const ControlToolStandIn&) = delete;

  // The argument lines of every run so far.
  std::string Calls() const {
    std::ifstream in(root_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  TempDir root_;
  std::string previousRoot_;
};

}  // namespace Actors::Update::Testing
