// The cloud context: choosing the server (configured host or its fallback addresses), the statistics
// text, and the configuration replaced while sessions read it.

#include "Source/Communications/CloudContext/CloudContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Configuration/QVCommsConfiguration.h"

namespace {

using Communications::CloudContext;
using namespace ConfigurationManager;

// The communications settings of the embedded configuration, made anew for each test.
std::shared_ptr<QVCommsConfiguration> EmbeddedComms() {
  LoadedConfig loaded;
  RootRecord root;
  ConfigurableEntry singleton;
  if (loaded.Load(EmbeddedConfigZero()) != STATUS_SUCCESS || loaded.Reader().ReadRoot(&root) != STATUS_SUCCESS ||
      loaded.Reader().ReadSingleton(root, 0, &singleton) != STATUS_SUCCESS) {
    return nullptr;
  }
  return QVCommsConfiguration::initWithConfiguration(loaded.Reader(), singleton);
}

TEST(CloudContextTest, BeforeAnyConfigurationThereIsNoServer) {
  CloudContext context;
  EXPECT_EQ(context.server(), std::nullopt);
  EXPECT_EQ(context.currentServer(), std::nullopt);
  EXPECT_EQ(context.displayString(), "Cloud Info\n    Host: \n    Port: 0\n    State: disconnected\n");
}

TEST(CloudContextTest, ServerIsTheConfiguredHostAndPort) {
  auto comms = EmbeddedComms();
  ASSERT_NE(comms, nullptr);
  CloudContext context;
  context.setConfig(comms);
  const auto server = context.server();
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->host, comms->terminalServerHostname());
  EXPECT_EQ(server->port, comms->terminalServerPort());
  EXPECT_EQ(context.currentServer(), server);
  context.state = CloudContext::State::connected;
  EXPECT_EQ(context.displayString(), "Cloud Info\n    Host: " + server->host +
                                         "\n    Port: " + std::to_string(server->port) + "\n    State: connected\n");
}

TEST(CloudContextTest, FallbackModeWalksTheHostsAddresses) {
  auto comms = EmbeddedComms();
  ASSERT_NE(comms, nullptr);
  const std::string host = comms->terminalServerHostname();
  comms->setDnsFallbacks(
      {{host, QVCommsDnsFallbackList::initWithHostname(host, {"10.0.0.1", "10.0.0.2", "10.0.0.3"})}});
  CloudContext context;
  context.setConfig(comms);
  context.serverFallbackModeEnabled = true;
  std::vector<std::string> hosts;
  for (int i = 0; i < 4; ++i) hosts.push_back(context.server().value().host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(context.currentServer()->host, "10.0.0.2");
  EXPECT_EQ(context.currentServer()->port, comms->terminalServerPort());

  context.serverFallbackModeEnabled = false;
  EXPECT_EQ(context.server()->host, host);
}

// A host with no fallback list (or an empty one) keeps its name: an empty host could never be reached
// and the daemon would stop reconnecting.
TEST(CloudContextTest, FallbackModeKeepsAHostWithoutAddresses) {
  for (const bool emptyList : {false, true}) {
    SCOPED_TRACE(emptyList);
    auto comms = EmbeddedComms();
    ASSERT_NE(comms, nullptr);
    const std::string host = comms->terminalServerHostname();
    if (emptyList) {
      comms->setDnsFallbacks({{host, QVCommsDnsFallbackList::initWithHostname(host, {})}});
    } else {
      comms->setDnsFallbacks({});
    }
    CloudContext context;
    context.setConfig(comms);
    context.serverFallbackModeEnabled = true;
    EXPECT_EQ(context.server()->host, host);
  }
}

TEST(CloudContextTest, StateNames) {
  const std::pair<CloudContext::State, const char*> cases[] = {
      {CloudContext::State::disconnected, "disconnected"},
      {CloudContext::State::connecting, "connecting"},
      {CloudContext::State::connected, "connected"},
      {CloudContext::State::disconnecting, "disconnecting"},
  };
  CloudContext context;
  for (const auto& [state, name] : cases) {
    context.state = state;
    EXPECT_NE(context.displayString().find(std::string("    State: ") + name + "\n"), std::string::npos) << name;
  }
}

// Sessions choose servers while the configuration is replaced and the statistics text reads the
// current server; every reader sees a whole value.
TEST(CloudContextConcurrency, ServerChoiceRacesConfigurationAndText) {
  auto first = EmbeddedComms();
  auto second = EmbeddedComms();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::string host = first->terminalServerHostname();
  first->setDnsFallbacks({{host, QVCommsDnsFallbackList::initWithHostname(host, {"10.0.0.1", "10.0.0.2"})}});
  second->setDnsFallbacks({});  // keeps the host name
  CloudContext context;
  context.setConfig(first);
  context.serverFallbackModeEnabled = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
      context.setConfig(i % 2 == 0 ? second : first);
      context.state = i % 2 == 0 ? CloudContext::State::connected : CloudContext::State::connecting;
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
        const auto server = context.server();
        if (!server || (server->host != host && server->host != "10.0.0.1" && server->host != "10.0.0.2")) bad = true;
        if (context.displayString().rfind("Cloud Info\n", 0) != 0) bad = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
