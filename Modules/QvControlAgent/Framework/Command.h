#pragma once
// The pieces of a command line: a Command parses its own arguments into an Action; an Option is a
// global flag that triggers an Action; an Action does the work and reports a text or an error. Only
// the Application prints and exits.

#include <memory>
#include <string>
#include <vector>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

class Action {
 public:
  virtual ~Action() = default;
  virtual Result<std::string> run() = 0;
};

class Command {
 public:
  virtual ~Command() = default;
  // The word that selects the command.
  virtual std::string name() const = 0;
  // The one-line synopsis of the help screen.
  virtual std::string usage() const = 0;
  // The one-line description under the synopsis.
  virtual std::string help() const = 0;
  // True keeps the command out of the help screen; it can still be run.
  virtual bool hidden() const { return false; }
  // The arguments after the command word, global options already removed.
  virtual Result<std::unique_ptr<Action>> parse(const std::vector<std::string>& arguments) const = 0;
};

class Option {
 public:
  virtual ~Option() = default;
  virtual std::vector<std::string> names() const = 0;
  virtual std::string help() const = 0;
  virtual std::unique_ptr<Action> action() const = 0;
};

}  // namespace QvControlAgent
