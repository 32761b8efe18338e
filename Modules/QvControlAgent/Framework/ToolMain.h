#pragma once
// The tool's entry: logging, the terminal logger, the application with its option and commands, one
// run. Never returns.

#include <memory>
#include <vector>

#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

// The commands in registration order, which is also the order of the help screen.
std::vector<std::unique_ptr<Command>> registeredCommands();

[[noreturn]] void toolMain(int argc, char** argv);

}  // namespace QvControlAgent
