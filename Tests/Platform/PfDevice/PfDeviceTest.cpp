// The packet-filter device through its client calls against the simulator's filter: records checked
// by size, tickets, transactions and the counted start, shared by every connection.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/KernelSim/PfService.h"
#include "Platform/KernelSim/Simulator.h"
#include "Platform/PfDevice/PfDevice.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace {

using namespace Platform::PfDevice;
using Platform::KernelSim::PfService;

class PfDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    simulator_ = Platform::KernelSim::Simulator::Start();
    ASSERT_NE(simulator_, nullptr);
    ASSERT_TRUE(simulator_->Publish(kServiceName, pf_));
    fd_ = OpenDevice();
    ASSERT_GT(fd_, 0);
  }
  void TearDown() override {
    if (fd_ > 0) CloseDevice(fd_);
    simulator_.reset();
  }

  // Ioctl's result and errno as one value: 0 or the errno.
  int Call(unsigned long request, void* arg, int fd = 0) {
    errno = 0;
    return Ioctl(fd == 0 ? fd_ : fd, request, arg) == 0 ? 0 : errno;
  }
  std::uint32_t Begin(const char* anchor) {
    pfioc_trans_e element{};
    element.rs_num = kRulesetFilter;
    std::strcpy(element.anchor, anchor);
    pfioc_trans trans{1, sizeof element, &element};
    EXPECT_EQ(Call(DIOCXBEGIN, &trans), 0);
    return element.ticket;
  }
  int End(unsigned long request, const char* anchor, std::uint32_t ticket) {
    pfioc_trans_e element{};
    element.rs_num = kRulesetFilter;
    std::strcpy(element.anchor, anchor);
    element.ticket = ticket;
    pfioc_trans trans{1, sizeof element, &element};
    return Call(request, &trans);
  }
  int Add(const char* anchor, std::uint32_t ticket, std::uint8_t action) {
    pfioc_pooladdr pool{};
    EXPECT_EQ(Call(DIOCBEGINADDRS, &pool), 0);
    auto rule = std::make_unique<pfioc_rule>();
    rule->ticket = ticket;
    rule->pool_ticket = pool.ticket;
    std::strcpy(rule->anchor, anchor);
    rule->rule.action = action;
    rule->rule.af = kAfInet;
    return Call(DIOCADDRULE, rule.get());
  }

  TemporaryRoot root_;
  std::unique_ptr<Platform::KernelSim::Simulator> simulator_;
  std::shared_ptr<PfService> pf_ = std::make_shared<PfService>();
  int fd_ = -1;
};

TEST_F(PfDeviceTest, ATransactionCommitsWholeAndAStaleTicketIsRefused) {
  const std::uint32_t first = Begin("a");
  ASSERT_EQ(Add("a", first, kActionPass), 0);
  const std::uint32_t second = Begin("a");  // replaces the open one
  EXPECT_NE(first, second);
  EXPECT_EQ(Add("a", first, kActionPass), EBUSY);
  EXPECT_EQ(End(DIOCXCOMMIT, "a", first), EBUSY);
  ASSERT_EQ(Add("a", second, kActionDrop), 0);
  ASSERT_EQ(Add("a", second, kActionDrop), 0);
  EXPECT_EQ(pf_->Rules("a")->size(), 0u) << "nothing is active before the commit";
  ASSERT_EQ(End(DIOCXCOMMIT, "a", second), 0);
  ASSERT_EQ(pf_->Rules("a")->size(), 2u);
  EXPECT_EQ(End(DIOCXROLLBACK, "a", second), EBUSY) << "the transaction is over";

  const std::uint32_t third = Begin("a");
  ASSERT_EQ(Add("a", third, kActionPass), 0);
  ASSERT_EQ(End(DIOCXROLLBACK, "a", third), 0);
  EXPECT_EQ(pf_->Rules("a")->size(), 2u) << "a rollback keeps the active rules";
}

TEST_F(PfDeviceTest, ReadingRulesByTicket) {
  PfService::Rule inner;
  inner.anchorCall = "inner";
  pf_->SetRules("", {PfService::Rule{}, inner});
  auto request = std::make_unique<pfioc_rule>();
  ASSERT_EQ(Call(DIOCGETRULES, request.get()), 0);
  EXPECT_EQ(request->nr, 2u);
  const std::uint32_t ticket = request->ticket;
  request->nr = 1;
  ASSERT_EQ(Call(DIOCGETRULE, request.get()), 0);
  EXPECT_STREQ(request->anchor_call, "inner");
  request->nr = 2;
  EXPECT_EQ(Call(DIOCGETRULE, request.get()), EBUSY) << "past the count";
  pf_->SetRules("", {});
  request->nr = 0;
  request->ticket = ticket;
  EXPECT_EQ(Call(DIOCGETRULE, request.get()), EBUSY) << "the ruleset changed since the ticket";
  std::strcpy(request->anchor, "missing");
  EXPECT_EQ(Call(DIOCGETRULES, request.get()), EINVAL);
  std::memset(request->anchor, 'x', sizeof request->anchor);  // no terminating zero
  EXPECT_EQ(Call(DIOCGETRULES, request.get()), EINVAL);
}

TEST_F(PfDeviceTest, TheStartIsCountedByTokensAcrossConnections) {
  const int other = OpenDevice();
  ASSERT_GT(other, 0);
  std::uint64_t mine = 0;
  std::uint64_t theirs = 0;
  ASSERT_EQ(Call(DIOCSTARTREF, &mine), 0);
  ASSERT_EQ(Call(DIOCSTARTREF, &theirs, other), 0);
  EXPECT_NE(mine, theirs);
  pf_status status{};
  ASSERT_EQ(Call(DIOCGETSTATUS, &status, other), 0);
  EXPECT_EQ(status.running, 1u);
  pfioc_remove_token remove{mine, 0};
  ASSERT_EQ(Call(DIOCSTOPREF, &remove), 0);
  EXPECT_EQ(remove.refcount, 1u);
  EXPECT_EQ(Call(DIOCSTOPREF, &remove), ENOENT) << "a token is given back once";
  remove.token = theirs;
  ASSERT_EQ(Call(DIOCSTOPREF, &remove, other), 0);
  ASSERT_EQ(Call(DIOCGETSTATUS, &status), 0);
  EXPECT_EQ(status.running, 0u);
  pfioc_state_kill kill{};
  EXPECT_EQ(Call(DIOCCLRSTATES, &kill), 0);
  EXPECT_EQ(pf_->StateClears(), 1u);
  CloseDevice(other);
}

TEST_F(PfDeviceTest, MalformedRequestsAreRefused) {
  pfioc_trans_e element{};
  element.rs_num = 2;  // not the filter ruleset
  pfioc_trans trans{1, sizeof element, &element};
  EXPECT_EQ(Call(DIOCXBEGIN, &trans), EINVAL);
  trans.esize = 8;
  EXPECT_EQ(Call(DIOCXBEGIN, &trans), EINVAL) << "refused before it leaves the process";
  trans = pfioc_trans{kMaxTransactionElements + 1, sizeof element, &element};
  EXPECT_EQ(Call(DIOCXBEGIN, &trans), EINVAL);
  std::uint64_t token = 0;
  EXPECT_EQ(Call(0xDEAD, &token), ENOTTY);

  std::vector<std::uint8_t> out;
  const std::uint8_t shortRecord[3] = {};
  for (unsigned long request : {DIOCGETRULES, DIOCGETRULE, DIOCADDRULE, DIOCXBEGIN, DIOCXCOMMIT, DIOCBEGINADDRS,
                                DIOCSTARTREF, DIOCSTOPREF, DIOCGETSTATUS, DIOCCLRSTATES}) {
    EXPECT_EQ(pf_->Handle(request, shortRecord, out), EINVAL) << request;
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(PfDeviceTest, WithoutTheServiceOpeningFails) {
  simulator_->Unpublish(kServiceName);
  errno = 0;
  EXPECT_EQ(OpenDevice(), -1);
  EXPECT_EQ(errno, ENOENT);
  pf_status status{};
  EXPECT_EQ(Call(DIOCGETSTATUS, &status), EIO) << "the open connection went with the service";
}

}  // namespace
