#include "Tools/qvkernsim/SensorServices.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/KernelSim/EntryFile.h"
#include "Platform/KernelSim/SensorSysctls.h"
#include "Platform/KernelSim/SensorUserService.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/KernelSim/SysctlService.h"

namespace KS = Platform::KernelSim;

struct SensorServices::State {
  KS::Simulator* simulator = nullptr;
  std::shared_ptr<KS::SensorUserService> service;
  std::unique_ptr<KS::SensorSysctls> sysctls;
  std::atomic<bool> stopping{false};
  std::thread script;
};

namespace {

constexpr int kSliceMs = 200;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Sends the scripted requests once a daemon registered its port, and writes every reply to the file.
void RunScript(SensorServices::State& state, std::vector<KS::Entry> requests, std::FILE* out) {
  while (!state.stopping && !state.service->WaitForRequestPort(kSliceMs)) {
  }
  if (state.stopping) return;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!state.service->SendRequest(static_cast<std::int32_t>(i + 1), requests[i])) {
      std::fprintf(stderr, "qvkernsim: sensor request %zu could not be sent\n", i + 1);
    }
  }
  std::printf("qvkernsim: sent %zu sensor requests\n", requests.size());
  std::fflush(stdout);
  std::size_t written = 0;
  while (!state.stopping) {
    state.service->WaitForReplies(written + 1, kSliceMs);
    const auto replies = state.service->Replies();
    for (; written < replies.size(); ++written) {
      KS::Entry entry(8);
      const std::int64_t token = replies[written].token;
      std::memcpy(entry.data(), &token, 8);
      entry.insert(entry.end(), replies[written].bytes.begin(), replies[written].bytes.end());
      KS::WriteEntry(out, entry);
      std::fflush(out);
      std::printf("qvkernsim: sensor reply %zu for token %lld\n", written + 1, static_cast<long long>(token));
      std::fflush(stdout);
    }
  }
}

}  // namespace

SensorServices::SensorServices(std::unique_ptr<State> state) : state_(std::move(state)) {}

SensorServices::~SensorServices() {
  state_->stopping = true;
  if (state_->script.joinable()) state_->script.join();
  state_->simulator->Unpublish(KS::SysctlService::kServiceName);
  state_->simulator->Unpublish(KS::SensorUserService::kServiceName);
}

std::unique_ptr<SensorServices> SensorServices::Start(KS::Simulator& simulator) {
  auto state = std::make_unique<State>();
  state->simulator = &simulator;
  state->service = std::make_shared<KS::SensorUserService>();
  state->sysctls = std::make_unique<KS::SensorSysctls>();
  if (const char* token = Env("QVKERNSIM_MAINTENANCE_TOKEN")) state->sysctls->SetMaintenanceToken(token);
  if (const char* unlocked = Env("QVKERNSIM_GUARD_UNLOCKED"))
    state->sysctls->SetGuardLocked(std::strcmp(unlocked, "1") != 0);

  std::vector<KS::Entry> requests;
  std::FILE* out = nullptr;
  if (const char* path = Env("QVKERNSIM_SENSOR_REQUESTS")) {
    auto read = KS::ReadEntryFile(path);
    if (!read) {
      std::fprintf(stderr, "qvkernsim: %s\n", read.error().c_str());
      return nullptr;
    }
    requests = std::move(*read);
    const char* repliesPath = Env("QVKERNSIM_SENSOR_REPLIES");
    if (repliesPath == nullptr || (out = std::fopen(repliesPath, "wb")) == nullptr) {
      std::fprintf(stderr, "qvkernsim: QVKERNSIM_SENSOR_REPLIES must name a writable file\n");
      return nullptr;
    }
  }
  if (!simulator.Publish(KS::SensorUserService::kServiceName, state->service) ||
      !simulator.Publish(KS::SysctlService::kServiceName, std::make_shared<KS::SysctlService>())) {
    std::fprintf(stderr, "qvkernsim: cannot publish the sensor's services\n");
    if (out != nullptr) std::fclose(out);
    return nullptr;
  }
  State& shared = *state;
  if (out != nullptr) {
    state->script = std::thread([&shared, requests = std::move(requests), out]() mutable {
      RunScript(shared, std::move(requests), out);
      std::fclose(out);
    });
  }
  return std::unique_ptr<SensorServices>(new SensorServices(std::move(state)));
}
