#pragma once
// For the tests of the large-file transfers' stop: a manager stopped one way or the other, and the wait
// for an object's last holder to let go.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace LFOTest {

// Waits (bounded, real time) until `weak` has expired; whether it did.
template <class T>
bool GoneWithin(const std::weak_ptr<T>& weak, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return weak.expired();
}

// Stops `manager` by its stop() or, when `byProbe`, by raising the flag its requests' probe reads; then
// drops the test's reference when `letGo`, so the last release happens in the manager's own work.
template <class Manager>
void StopManager(std::shared_ptr<Manager>& manager, std::atomic<bool>& probeFlag, bool byProbe, bool letGo) {
  if (byProbe) {
    probeFlag.store(true);
  } else {
    manager->stop();
  }
  if (letGo) manager.reset();
}

}  // namespace LFOTest
