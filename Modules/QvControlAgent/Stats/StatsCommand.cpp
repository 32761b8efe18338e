#include "Modules/QvControlAgent/Stats/StatsCommand.h"

#include "Modules/QvControlAgent/Stats/Service.h"

namespace QvControlAgent {

Result<std::string> ServiceStatisticsAction::run() {
  Service service;
  if (!service.connect()) return failure(StatsError());
  auto [answered, text] = service.statistics();
  service.invalidate();
  if (!answered) return failure(StatsError());
  return std::move(text);
}

Result<std::unique_ptr<Action>> StatsCommand::parse(const std::vector<std::string>&) const {
  return std::make_unique<ServiceStatisticsAction>();
}

}  // namespace QvControlAgent
