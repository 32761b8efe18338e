#pragma once
// A temporary root with the kernel simulator serving "MorvekAgent" in-process.

#include <gtest/gtest.h>

#include <memory>

#include "Platform/KernelSim/MorvekAgent.h"
#include "Platform/KernelSim/Simulator.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

class SimulatorTest : public testing::Test {
 protected:
  void SetUp() override {
    simulator_ = Platform::KernelSim::Simulator::Start();
    ASSERT_NE(simulator_, nullptr);
    agent_ = std::make_shared<Platform::KernelSim::MorvekAgent>();
  }
  void TearDown() override { simulator_.reset(); }
  bool Publish() { return simulator_->Publish(Platform::KernelSim::MorvekAgent::kServiceName, agent_); }
  void Unpublish() { simulator_->Unpublish(Platform::KernelSim::MorvekAgent::kServiceName); }

  TemporaryRoot root_;
  std::unique_ptr<Platform::KernelSim::Simulator> simulator_;
  std::shared_ptr<Platform::KernelSim::MorvekAgent> agent_;
};
