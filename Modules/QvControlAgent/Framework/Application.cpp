#include "Modules/QvControlAgent/Framework/Application.h"

#include <algorithm>
#include <cstdlib>

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMLogging.h"
#include "Modules/QvControlAgent/Framework/FrameworkErrors.h"

namespace QvControlAgent {
namespace {

std::string LastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

Application::Application(std::string_view programPath) : programName_(LastPathComponent(programPath)) {}

void Application::registerOptions(std::vector<std::unique_ptr<Option>> options) {
  for (auto& option : options) options_.push_back(std::move(option));
}

void Application::registerCommands(std::vector<std::unique_ptr<Command>> commands) {
  for (auto& command : commands) commands_.push_back(std::move(command));
}

void Application::run(std::vector<std::string> arguments) { exitProcess(execute(std::move(arguments))); }

int Application::execute(std::vector<std::string> arguments) {
  // Each option takes the first argument equal to one of its spellings, wherever it stands; a second
  // occurrence stays an ordinary argument.
  for (const auto& option : options_) {
    const auto names = option->names();
    const auto found = std::find_if(arguments.begin(), arguments.end(), [&](const std::string& argument) {
      return std::find(names.begin(), names.end(), argument) != names.end();
    });
    if (found == arguments.end()) continue;
    arguments.erase(found);
    if (auto result = option->action()->run(); !result) return error(result.error());
  }
  if (arguments.empty()) {
    printHelp();
    return 0;
  }
  const std::string& word = arguments.front();
  const auto command = std::find_if(commands_.begin(), commands_.end(),
                                    [&](const std::unique_ptr<Command>& c) { return c->name() == word; });
  if (command == commands_.end()) return usage(CommandNotFound(word));

  auto action = (*command)->parse(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  if (!action) return action.error().isUsageError() ? usage(action.error()) : error(action.error());
  auto text = (*action)->run();
  if (!text) return text.error().isUsageError() ? usage(text.error()) : error(text.error());
  Log::info(*text);
  write(*text + "\n");
  return 0;
}

void Application::printHelp() const {
  std::string text = programName_ + " [OPTIONS] COMMAND [ARGS...]\n\nCommands:\n\n";
  for (const auto& command : commands_) {
    if (command->hidden()) continue;
    text += "  " + command->usage() + "\n    " + command->help() + "\n";
  }
  text += "\nOptions:\n\n";
  for (const auto& option : options_) {
    text += "  " + Joined(option->names(), "|") + "\n    " + option->help() + "\n";
  }
  write(text);
}

int Application::usage(const AnyError& error) const {
  write("Error: " + error.description() + "\n\n");
  printHelp();
  return 1;
}

int Application::error(const AnyError& error) const {
  Log::error("Error: " + error.description());
  return 1;
}

void Application::write(const std::string& text) const {
  // Verbose messages queued before this text belong before it on standard output.
  QVMLogging::flush();
  std::fwrite(text.data(), 1, text.size(), output_);
  std::fflush(output_);
}

void Application::exitProcess(int status) {
  // Messages still queued (info and debug are delivered asynchronously) are written before the end.
  QVMLogging::flush();
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace QvControlAgent
