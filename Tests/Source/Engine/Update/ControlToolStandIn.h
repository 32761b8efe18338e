#pragma once
// A temporary root with a recording stand-in for the control tool at /Library/QV/morvekctl: each run
// appends its arguments as one line, then runs `body` (shell lines; "$steps" names a file the body may
// append to, read back with Steps()). The previous root comes back at the end.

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
  explicit ControlToolStandIn(const std::string& body = "") : previousRoot_(Platform::RootPrefix()) {
    Platform::SetRootPrefix(root_.path());
    std::filesystem::create_directories(root_ / "Library/QV");
    const std::string tool = root_ / "Library/QV/morvekctl";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "calls") << "'\nsteps='" << (root_ / "steps")
                        << "'\n"
                        << body << "\nexit 0\n";
    ::chmod(tool.c_str(), 0755);
  }
  ~ControlToolStandIn() { Platform::SetRootPrefix(previousRoot_); }
  ControlToolStandIn(const ControlToolStandIn&) = delete;
  ControlToolStandIn& operator=(const ControlToolStandIn&) = delete;

  // The argument lines of every run so far.
  std::string Calls() const { return Contents("calls"); }
  // What the body wrote to "$steps" so far.
  std::string Steps() const { return Contents("steps"); }

 private:
  std::string Contents(const std::string& name) const {
    std::ifstream in(root_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir root_;
  std::string previousRoot_;
};

}  // namespace Actors::Update::Testing
