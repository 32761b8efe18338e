#pragma once
// Stands in for the system's unified log: messages of a subsystem and category at a type, kept or
// dropped by the level that the subsystem's preferences profile enables, written to syslog(3) with
// the subsystem as ident. NSLog stands in as a time- and process-prefixed line on standard error.
// A Capture records everything instead, for tests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::UnifiedLog {

enum class Type : std::uint8_t { Default, Info, Debug, Error, Fault };

// The level a profile enables for a subsystem or category: 0 Inherit, 1 Default, 2 Info, 3 Debug.
enum class EnableLevel : std::uint8_t { Inherit = 0, Default = 1, Info = 2, Debug = 3 };

// Where the per-subsystem profiles live (under the root prefix): <directory>/<subsystem>.plist.
inline constexpr const char* kProfileDirectory = "/Library/Preferences/Logging/Subsystems";
inline constexpr const char* kDefaultCategory = "DEFAULT-OPTIONS";

// A log handle. Creating one reads the subsystem's profile, so a handle made after a program writes
// its profile sees the new level.
class Log {
  struct Key {};

 public:
  Log(Key, std::string subsystem, std::string category, EnableLevel level);

  static std::shared_ptr<const Log> Create(std::string subsystem, std::string category);
  // The default handle: no subsystem, the system's default level.
  static std::shared_ptr<const Log> Default();

  const std::string& Subsystem() const { return subsystem_; }
  const std::string& Category() const { return category_; }
  EnableLevel Level() const { return level_; }
  bool IsEnabled(Type type) const;
  // Writes when the type is enabled; does nothing otherwise.
  void Write(Type type, std::string_view text) const;

 private:
  std::string subsystem_;
  std::string category_;
  EnableLevel level_;
};

// The plain entry (tracing of the core): the same as a handle of that subsystem and category.
bool IsEnabled(std::string_view subsystem, std::string_view category, Type type);
void Write(std::string_view subsystem, std::string_view category, Type type, std::string_view text);

// An NSLog line: "YYYY-MM-DD HH:MM:SS.mmm process[pid:tid] text" on standard error, time from the
// process clock.
void NSLog(std::string_view text);

struct Entry {
  enum class Kind { UnifiedLog, NSLog };
  Kind kind;
  std::string subsystem;
  std::string category;
  Type type;
  std::string text;
};

// While a Capture exists, every enabled unified-log message and every NSLog line is recorded in it
// (the newest Capture wins) and nothing goes to syslog or standard error.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> Entries() const;
  void Clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> previous_;
};

}  // namespace Platform::UnifiedLog
