#pragma once
// The kernel sensor's part of qvkernsim: the request user client "SensorUserService", the sensor's
// sysctl values (served to other processes through the "QvSysctl" service) and, when asked, a scripted
// set of requests sent to the daemon that connects, with its replies written to a file.
//
// Set through the environment (so that the simulator's command line stays the bus and cloud job's):
//   QVKERNSIM_MAINTENANCE_TOKEN  the token that opens the install guard (none: no token does)
//   QVKERNSIM_GUARD_UNLOCKED     "1": the install guard starts open (default: locked)
//   QVKERNSIM_SENSOR_REQUESTS    a file of requests (entry file: u32 size, then the request), sent in
//                                order once a request port is registered; the i-th gets token i + 1
//   QVKERNSIM_SENSOR_REPLIES     where the replies go (entry file: each entry an i64 token followed by
//                                the reply), written as they arrive

#include <memory>

namespace Platform::KernelSim {
class Simulator;
}

class SensorServices {
 public:
  // Publishes the services; null (with a message on stderr) when they cannot be set up.
  static std::unique_ptr<SensorServices> Start(Platform::KernelSim::Simulator& simulator);
  ~SensorServices();
  SensorServices(const SensorServices&) = delete;
  SensorServices& operator=(const SensorServices&) = delete;

  struct State;

 private:
  explicit SensorServices(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};
