#pragma once
// The one global option: --verbose / -v lets the terminal logger show every level.

#include <memory>

#include "CoreUtils/QVMLogger.h"
#include "Modules/QvControlAgent/Framework/Command.h"

namespace QvControlAgent {

class VerboseAction final : public Action {
 public:
  explicit VerboseAction(std::shared_ptr<QVMLogger> logger) : logger_(std::move(logger)) {}
  // Sets the logger's mask to every level; the text is dropped by the framework.
  Result<std::string> run() override;

 private:
  std::shared_ptr<QVMLogger> logger_;
};

class VerboseOption final : public Option {
 public:
  explicit VerboseOption(std::shared_ptr<QVMLogger> logger) : logger_(std::move(logger)) {}
  std::vector<std::string> names() const override { return {"--verbose", "-v"}; }
  std::string help() const override { return "Enable verbose output"; }
  std::unique_ptr<Action> action() const override { return std::make_unique<VerboseAction>(logger_); }

 private:
  std::shared_ptr<QVMLogger> logger_;
};

}  // namespace QvControlAgent
