#pragma once
// Sets the process's time zone (TZ) for a scope, so that dates render the same on every machine. POSIX zone strings
// ("UTC0", "EST5EDT,M3.2.0,M11.1.0") need no zone files.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace StatisticsTesting {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace StatisticsTesting
