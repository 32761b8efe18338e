#pragma once
// The shared state of the daemon's one cloud connection: the communications configuration, the server
// chosen for the next session, the connection state and back-off delay, the consecutive time-out
// counters and the statistics object. The cloud communication component makes one and keeps it; every
// cloud session it creates borrows it.
//
// The scalar fields are relaxed atomics: each is written from one place (the session's queues, the
// receive and store queues) and read from others (processing loop, stop, statistics text). The
// configuration is replaced whole; readers take a reference to the one that is current. The chosen
// server is guarded by a lock, since the statistics text reads it while a session chooses it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QVCommsConfiguration;

namespace Communications {

class CloudCommunicationStatistics;

class CloudContext {
 public:
  struct ServerInfo {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const ServerInfo&) const = default;
  };

  enum class State : std::uint8_t { disconnected, connecting, connected, disconnecting };

  // The context keeps `statistics` (made by its owner, never replaced) for its whole life.
  explicit CloudContext(std::shared_ptr<CloudCommunicationStatistics> statistics = nullptr);
  CloudContext(const CloudContext&) = delete;
  CloudContext& operator=(const CloudContext&) = delete;

  const std::shared_ptr<CloudCommunicationStatistics>& statistics() const { return statistics_; }

  // Consecutive receive time-outs of the current session; send time-outs since the last successful send.
  std::atomic<std::uint64_t> receiveTimeoutCount{0};
  std::atomic<std::uint64_t> sendTimeoutCount{0};
  // Take the server address from the host's DNS fallback list instead of the host name.
  std::atomic<bool> serverFallbackModeEnabled{false};
  // Seconds to wait before the next connection attempt.
  std::atomic<std::int64_t> delay{0};
  std::atomic<State> state{State::disconnected};

  // The current configuration (none before the first one), and its replacement.
  std::shared_ptr<const QVCommsConfiguration> config() const;
  void setConfig(std::shared_ptr<const QVCommsConfiguration> config);

  // The server chosen by the last server() call.
  std::optional<ServerInfo> currentServer() const;

  // Chooses the server for a new session and records it as currentServer(): the configured host and
  // port, or in fallback mode the next address of the host's fallback list. A host without a fallback
  // list keeps its name (an empty host could never be reached). None without a configuration.
  std::optional<ServerInfo> server();

  // "Cloud Info", the current server's host and port and the state, one per line.
  std::string displayString() const;

  static const char* stateName(State state);

 private:
  const std::shared_ptr<CloudCommunicationStatistics> statistics_;
  mutable std::mutex lock_;  // config_ and currentServer_
  std::shared_ptr<const QVCommsConfiguration> config_;
  std::optional<ServerInfo> currentServer_;
};

}  // namespace Communications
