#include "Platform/Root/Root.h"

#include <cstdlib>
#include <mutex>

namespace Platform {
namespace {

std::string Normalise(std::string_view prefix) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? std::string("/") : p;
}

struct RootState {
  std::mutex lock;
  std::string prefix;
  RootState() {
    const char* env = std::getenv("QV_ROOT");
    prefix = Normalise(env ? env : "/");
  }
};

RootState& State() {
  // Never destroyed: paths are still resolved while the process exits (logging, spawned tools).
  static RootState* const state = new RootState;
  return *state;
}

}  // namespace

std::string RootPrefix() {
  RootState& s = State();
  std::lock_guard guard(s.lock);
  return s.prefix;
}

void SetRootPrefix(std::string_view prefix) {
  RootState& s = State();
  std::lock_guard guard(s.lock);
  s.prefix = Normalise(prefix);
}

std::string SystemPath(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  std::string prefix = RootPrefix();
  if (prefix == "/") return std::string(absolutePath);
  return prefix + std::string(absolutePath);
}

}  // namespace Platform
