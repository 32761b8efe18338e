// The routing sysctls built from this machine's rtnetlink agree with what `ip` reports of the same
// interfaces and neighbours. Counters move while the test runs, so each is checked to lie between two
// readings of `ip` taken before and after ours (modulo 2^32, as the records keep 32 bits).

#include <gtest/gtest.h>
#include <net/if.h>

#include <map>
#include <set>

#include "Source/Actors/NetworkAwareness/LocalNetwork.h"
#include "Source/Actors/NetworkAwareness/NetworkStatistics.h"
#include "Tests/Source/Actors/NetworkAwareness/HostNetwork.h"

namespace {

using nlohmann::json;

std::uint32_t Low32(const json& value) { return static_cast<std::uint32_t>(value.get<std::uint64_t>()); }

// `ours` was read between `before` and `after`.
void ExpectBetween(std::uint32_t before, std::uint32_t ours, std::uint32_t after, const std::string& what) {
  EXPECT_LE(static_cast<std::uint32_t>(ours - before), static_cast<std::uint32_t>(after - before))
      << what << ": " << before << " <= " << ours << " <= " << after;
}

std::vector<std::uint8_t> MacBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(HostRouting, InterfaceStatisticsAgreeWithIpLink) {
  const json before = HostNetwork::Ip("-s link");
  ASSERT_FALSE(before.empty()) << "ip -j -s link gave nothing";
  std::map<std::string, NetworkStatistics> ours;
  for (const json& link : before) {
    const std::string name = link.at("ifname");
    auto stat = NetworkStatisticsManager::statistics(name);
    if (!NetworkStatisticsManager::luid(name)) {
      EXPECT_FALSE(stat.has_value()) << name << " has no digits, so no luid";
      continue;
    }
    ASSERT_TRUE(stat.has_value()) << name;
    ours[name] = *stat;
  }
  ASSERT_FALSE(ours.empty()) << "no interface with a number in its name";
  const json after = HostNetwork::Ip("-s link");
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string name = before[i].at("ifname");
    if (!ours.contains(name)) continue;
    const NetworkStatistics& s = ours[name];
    const json& b = before[i];
    json a;
    for (const json& link : after) {
      if (link.at("ifname") == name) a = link;
    }
    ASSERT_FALSE(a.is_null()) << name << " went away";
    EXPECT_EQ(s.index, b.at("ifindex").get<std::uint32_t>()) << name;
    EXPECT_EQ(s.index, ::if_nametoindex(name.c_str()));
    EXPECT_EQ(s.mtu, b.at("mtu").get<std::uint32_t>()) << name;
    EXPECT_EQ(s.luid, *NetworkStatisticsManager::luid(name));
    if (b.contains("address")) {
      EXPECT_EQ(s.physicalAddress, MacBytes(b.at("address"))) << name;
    }
    const json& bs = b.at("stats64");
    const json& as = a.at("stats64");
    ExpectBetween(Low32(bs["rx"]["packets"]), s.packetsIn, Low32(as["rx"]["packets"]), name + " packets in");
    ExpectBetween(Low32(bs["tx"]["packets"]), s.packetsOut, Low32(as["tx"]["packets"]), name + " packets out");
    ExpectBetween(Low32(bs["rx"]["bytes"]), s.octetIn, Low32(as["rx"]["bytes"]), name + " octets in");
    ExpectBetween(Low32(bs["tx"]["bytes"]), s.octetOut, Low32(as["tx"]["bytes"]), name + " octets out");
    ExpectBetween(Low32(bs["rx"]["multicast"]), s.multicastIn, Low32(as["rx"]["multicast"]), name + " multicast in");
    ExpectBetween(Low32(bs["rx"]["errors"]), s.errorIn, Low32(as["rx"]["errors"]), name + " errors in");
    ExpectBetween(Low32(bs["tx"]["errors"]), s.errorOut, Low32(as["tx"]["errors"]), name + " errors out");
  }
}

// The neighbour entries `ip` reports for a family, as summary entries by interface index.
std::set<std::pair<std::int64_t, std::string>> IpNeighbours(const std::string& family) {
  std::set<std::pair<std::int64_t, std::string>> entries;
  for (const json& entry : HostNetwork::Ip(family + " neigh")) {
    if (!entry.contains("lladdr") || !entry.contains("dev")) continue;
    const std::string mac = entry.at("lladdr");
    if (mac.size() != 17) continue;
    bool skipped = false;
    for (const json& state : entry.value("state", json::array())) skipped |= state == "PERMANENT" || state == "NOARP";
    const std::string dst = entry.at("dst");
    if (skipped || dst.starts_with("fe8") || dst.starts_with("fe9") || dst.starts_with("fea") ||
        dst.starts_with("feb") || dst.starts_with("ff")) {
      continue;
    }
    const std::string dev = entry.at("dev");
    const std::string router = entry.contains("router") ? "1" : "0";
    entries.insert({::if_nametoindex(dev.c_str()), HostNetwork::SummaryMac(mac) + "|" + dst + "|" + router + "|"});
  }
  return entries;
}

TEST(HostRouting, NeighbourSummariesAgreeWithIpNeigh) {
  for (const auto& [option, family] : {std::pair{"-4", 2}, std::pair{"-6", 30}}) {
    const auto before = IpNeighbours(option);
    const auto summary = LocalNetwork::summary(family);
    const auto after = IpNeighbours(option);
    std::set<std::pair<std::int64_t, std::string>> ours;
    for (const auto& [index, text] : summary) {
      ASSERT_EQ(text.back(), '|');
      // Three fields to an entry.
      std::size_t start = 0;
      int fields = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '|' && ++fields % 3 == 0) {
          ours.insert({index, text.substr(start, i + 1 - start)});
          start = i + 1;
        }
      }
    }
    for (const auto& entry : ours) {
      EXPECT_TRUE(before.contains(entry) || after.contains(entry))
          << option << " " << entry.first << " " << entry.second;
    }
    for (const auto& entry : before) {
      if (after.contains(entry)) EXPECT_TRUE(ours.contains(entry)) << option << " missing " << entry.second;
    }
  }
}

}  // namespace
