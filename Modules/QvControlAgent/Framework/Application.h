#pragma once
// The tool's application: registered global options and commands, the argument handling, the help
// screen, and the one place where results and errors become output and an exit status.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

class Application {
 public:
  // `programPath`: the process's first argument; the help screen shows its last path component.
  explicit Application(std::string_view programPath);

  // Append in the given order; names are not checked for duplicates (the first command of a name wins).
  void registerOptions(std::vector<std::unique_ptr<Option>> options);
  void registerCommands(std::vector<std::unique_ptr<Command>> commands);
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  const std::vector<std::unique_ptr<Option>>& options() const { return options_; }

  // Runs one command line (the arguments without the program path) and ends the process with exit
  // status 0 or 1, once the logging library has written what it queued.
  [[noreturn]] void run(std::vector<std::string> arguments);
  // What run does, returning the exit status instead of ending the process.
  int execute(std::vector<std::string> arguments);

  // Where the help screen and results go (standard output unless a test says otherwise).
  void setOutput(std::FILE* output) { output_ = output; }

  // Writes what the logging library queued, then standard output, then ends the process.
  [[noreturn]] static void exitProcess(int status);

 private:
  void printHelp() const;
  // A usage error: the error and the help screen on the output; status 1.
  int usage(const AnyError& error) const;
  // Any other error: logged at error level (standard error through the terminal logger); status 1.
  int error(const AnyError& error) const;
  // Writes `text` on the output after everything the logging library queued before it.
  void write(const std::string& text) const;

  std::string programName_;
  std::FILE* output_ = stdout;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::unique_ptr<Command>> commands_;
};

}  // namespace QvControlAgent
