#include "Modules/QvControlAgent/Load/LoadCommand.h"

#include "CoreUtils/Log.h"
#include "Modules/QvControlAgent/Load/LoadSensor.h"

namespace QvControlAgent {

Result<std::string> LoadAction::run() {
  Log::debug("Loading sensor");
  if (auto loaded = loadSensor(); !loaded) return failure(loaded.error());
  return std::string("Morvek sensor is loaded");
}

Result<std::unique_ptr<Action>> LoadCommand::parse(const std::vector<std::string>&) const {
  return std::make_unique<LoadAction>();
}

}  // namespace QvControlAgent
