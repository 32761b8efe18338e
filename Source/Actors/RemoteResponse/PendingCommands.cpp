#include "Source/Actors/RemoteResponse/PendingCommands.h"

std::size_t PendingCommands::BytesOf(const QVEventRemoteCommandRequestMacV1& request) {
  const std::optional<std::string> texts[] = {
      request.commandScript(), request.commandName(), request.commandWorkingDirectory(),
      request.commandArg1(),   request.commandArg2(), request.commandArg3(),
      request.commandArg4(),   request.commandArg5(), request.commandArg6(),
      request.commandArg7(),   request.commandArg8(), request.commandArg9(),
      request.commandArg10(),
  };
  std::size_t bytes = kBytesPerCommand;
  for (const auto& text : texts) bytes += 2 * text.value_or("").size();
  return bytes;
}

PendingCommands::Added PendingCommands::add(Command command) {
  std::lock_guard guard(lock_);
  if (commands_.size() >= maxCommands_ || command.bytes > maxBytes_ - std::min(bytes_, maxBytes_)) return Added::full;
  bytes_ += command.bytes;
  commands_.push_back(std::move(command));
  if (taking_) return Added::queued;
  taking_ = true;
  return Added::queuedIdle;
}

std::optional<PendingCommands::Command> PendingCommands::take() {
  std::lock_guard guard(lock_);
  if (commands_.empty()) {
    taking_ = false;
    return std::nullopt;
  }
  Command command = std::move(commands_.front());
  commands_.pop_front();
  bytes_ -= command.bytes;
  return command;
}

std::deque<PendingCommands::Command> PendingCommands::takeAll() {
  std::lock_guard guard(lock_);
  std::deque<Command> all;
  all.swap(commands_);
  bytes_ = 0;
  return all;
}

std::size_t PendingCommands::size() const {
  std::lock_guard guard(lock_);
  return commands_.size();
}

std::size_t PendingCommands::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}
