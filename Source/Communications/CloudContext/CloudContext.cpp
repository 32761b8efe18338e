#include "Source/Communications/CloudContext/CloudContext.h"

#include "Source/Core/Configuration/QVCommsConfiguration.h"

namespace Communications {

CloudContext::CloudContext(std::shared_ptr<CloudCommunicationStatistics> statistics)
    : statistics_(std::move(statistics)) {}

std::shared_ptr<const QVCommsConfiguration> CloudContext::config() const {
  std::lock_guard guard(lock_);
  return config_;
}

void CloudContext::setConfig(std::shared_ptr<const QVCommsConfiguration> config) {
  std::lock_guard guard(lock_);
  config_ = std::move(config);
}

std::optional<CloudContext::ServerInfo> CloudContext::currentServer() const {
  std::lock_guard guard(lock_);
  return currentServer_;
}

std::optional<CloudContext::ServerInfo> CloudContext::server() {
  const std::shared_ptr<const QVCommsConfiguration> config = this->config();
  std::optional<ServerInfo> chosen;
  if (config != nullptr) {
    chosen = ServerInfo{config->terminalServerHostname(), config->terminalServerPort()};
    if (serverFallbackModeEnabled.load(std::memory_order_relaxed)) {
      if (auto address = config->nextFallbackAddressForHostname(chosen->host)) chosen->host = std::move(*address);
    }
  }
  std::lock_guard guard(lock_);
  currentServer_ = chosen;
  return chosen;
}

std::string CloudContext::displayString() const {
  const std::optional<ServerInfo> current = currentServer();
  std::string text = "Cloud Info\n";
  text += "    Host: " + (current ? current->host : std::string()) + "\n";
  text += "    Port: " + std::to_string(current ? current->port : 0) + "\n";
  text += std::string("    State: ") + stateName(state.load(std::memory_order_relaxed)) + "\n";
  return text;
}

const char* CloudContext::stateName(State state) {
  switch (state) {
    case State::disconnected:
      return "disconnected";
    case State::connecting:
      return "connecting";
    case State::connected:
      return "connected";
    case State::disconnecting:
      return "disconnecting";
  }
  return "disconnected";
}

}  // namespace Communications
