#pragma once
// This machine's interfaces and neighbours as `ip -j` reports them.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace HostNetwork {

inline nlohmann::json Ip(const std::string& arguments) {
  FILE* pipe = ::popen(("ip -j " + arguments + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return nlohmann::json::array();
  std::string text;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
  ::pclose(pipe);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

// "aa:bb:cc:00:11:22" as the summary writes it: "AA-BB-CC-00-11-22".
inline std::string SummaryMac(std::string mac) {
  for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return mac;
}

}  // namespace HostNetwork
