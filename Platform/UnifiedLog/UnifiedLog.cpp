#include "Platform/UnifiedLog/UnifiedLog.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Root/Root.h"

#include <errno.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace Platform::UnifiedLog {

struct Capture::State {
  mutable std::mutex lock;
  std::vector<Entry> entries;
};

namespace {

// Every process-wide object here is made once and never destroyed: static destructors and threads
// that keep running while the process exits still log.

struct ActiveCaptureSlot {
  std::mutex lock;
  std::shared_ptr<Capture::State> state;
};

ActiveCaptureSlot& CaptureSlot() {
  static ActiveCaptureSlot* const slot = new ActiveCaptureSlot;
  return *slot;
}

std::shared_ptr<Capture::State> ActiveCapture() {
  ActiveCaptureSlot& slot = CaptureSlot();
  std::lock_guard guard(slot.lock);
  return slot.state;
}

bool Record(Entry entry) {
  auto capture = ActiveCapture();
  if (!capture) return false;
  std::lock_guard guard(capture->lock);
  capture->entries.push_back(std::move(entry));
  return true;
}

std::optional<EnableLevel> LevelFromText(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);  // the copying accessor aborts on embedded NULs
  if (text == nullptr) return std::nullopt;
  const std::string value(text, length);
  if (value == "Default") return EnableLevel::Default;
  if (value == "Info") return EnableLevel::Info;
  if (value == "Debug") return EnableLevel::Debug;
  return EnableLevel::Inherit;
}

EnableLevel CategoryEnable(plist_t root, const char* category) {
  plist_t entry = plist_dict_get_item(root, category);
  if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) return EnableLevel::Inherit;
  plist_t level = plist_dict_get_item(entry, "Level");
  if (level == nullptr || plist_get_node_type(level) != PLIST_DICT) return EnableLevel::Inherit;
  return LevelFromText(plist_dict_get_item(level, "Enable")).value_or(EnableLevel::Inherit);
}

constexpr std::size_t kMaxProfileBytes = 1u << 20;

// The file's bytes, at most kMaxProfileBytes + 1 of them (more means too large); none when it cannot
// be read. Opened close-on-exec: a program spawned by another thread meanwhile must not inherit it.
std::string ReadProfileBytes(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[16384];
  while (bytes.size() <= kMaxProfileBytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// The level the subsystem's profile enables for the category: the category's own entry, else the
// subsystem's default options, else Inherit. An unreadable profile is no profile.
EnableLevel ReadProfile(std::string_view subsystem, std::string_view category) {
  if (subsystem.empty() || subsystem.find('/') != std::string_view::npos) return EnableLevel::Inherit;
  const std::string bytes =
      ReadProfileBytes(SystemPath(std::string(kProfileDirectory) + "/" + std::string(subsystem) + ".plist"));
  if (bytes.empty() || bytes.size() > kMaxProfileBytes) return EnableLevel::Inherit;
  plist_t root = nullptr;
  if (bytes.starts_with("bplist00")) {
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  } else {
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  if (root == nullptr) return EnableLevel::Inherit;
  EnableLevel level = EnableLevel::Inherit;
  if (plist_get_node_type(root) == PLIST_DICT) {
    level = CategoryEnable(root, std::string(category).c_str());
    if (level == EnableLevel::Inherit) level = CategoryEnable(root, kDefaultCategory);
  }
  plist_free(root);
  return level;
}

// Levels per (subsystem, category), read on first use and refreshed by every new handle.
struct LevelCache {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, EnableLevel, std::less<>> levels;
};

LevelCache& Levels() {
  static LevelCache* const cache = new LevelCache;
  return *cache;
}

// syslog's idents: openlog keeps the pointer it is given, so every ident stays for the life of the
// process (the set itself included).
struct Idents {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

Idents& SyslogIdents() {
  static Idents* const idents = new Idents;
  return *idents;
}

EnableLevel CachedLevel(std::string_view subsystem, std::string_view category, bool refresh) {
  LevelCache& cache = Levels();
  std::pair<std::string, std::string> key(subsystem, category);
  if (!refresh) {
    std::lock_guard guard(cache.lock);
    if (auto found = cache.levels.find(key); found != cache.levels.end()) return found->second;
  }
  const EnableLevel level = ReadProfile(subsystem, category);
  std::lock_guard guard(cache.lock);
  cache.levels[std::move(key)] = level;
  return level;
}

bool Enabled(EnableLevel level, Type type) {
  switch (type) {
    case Type::Default:
    case Type::Error:
    case Type::Fault:
      return true;
    case Type::Info:
      return level == EnableLevel::Info || level == EnableLevel::Debug;
    case Type::Debug:
      return level == EnableLevel::Debug;
  }
  return false;
}

int Priority(Type type) {
  switch (type) {
    case Type::Default:
      return LOG_NOTICE;
    case Type::Info:
      return LOG_INFO;
    case Type::Debug:
      return LOG_DEBUG;
    case Type::Error:
      return LOG_ERR;
    case Type::Fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

void Emit(std::string_view subsystem, std::string_view category, Type type, std::string_view text) {
  if (Record(Entry{Entry::Kind::UnifiedLog, std::string(subsystem), std::string(category), type, std::string(text)})) {
    return;
  }
  Idents& idents = SyslogIdents();
  std::lock_guard guard(idents.lock);
  const std::string_view name = subsystem.empty() ? std::string_view(program_invocation_short_name) : subsystem;
  auto ident = idents.names.find(name);
  if (ident == idents.names.end()) ident = idents.names.emplace(name).first;
  openlog(ident->c_str(), LOG_PID, LOG_USER);
  syslog(Priority(type), "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace

Log::Log(Key, std::string subsystem, std::string category, EnableLevel level)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), level_(level) {}

std::shared_ptr<const Log> Log::Create(std::string subsystem, std::string category) {
  const EnableLevel level = CachedLevel(subsystem, category, true);
  return std::make_shared<const Log>(Key{}, std::move(subsystem), std::move(category), level);
}

std::shared_ptr<const Log> Log::Default() {
  static const std::shared_ptr<const Log>* const handle =
      new std::shared_ptr<const Log>(std::make_shared<const Log>(Key{}, "", "", EnableLevel::Inherit));
  return *handle;
}

bool Log::IsEnabled(Type type) const { return Enabled(level_, type); }

void Log::Write(Type type, std::string_view text) const {
  if (IsEnabled(type)) Emit(subsystem_, category_, type, text);
}

bool IsEnabled(std::string_view subsystem, std::string_view category, Type type) {
  return Enabled(CachedLevel(subsystem, category, false), type);
}

void Write(std::string_view subsystem, std::string_view category, Type type, std::string_view text) {
  if (IsEnabled(subsystem, category, type)) Emit(subsystem, category, type, text);
}

void NSLog(std::string_view text) {
  if (Record(Entry{Entry::Kind::NSLog, "", "", Type::Default, std::string(text)})) return;
  const timespec now = CurrentClock().WallTime();
  std::tm local{};
  char stamp[32] = "";
  if (localtime_r(&now.tv_sec, &local) != nullptr) {
    const std::size_t used = std::strftime(stamp, sizeof stamp, "%F %T", &local);
    std::snprintf(stamp + used, sizeof stamp - used, ".%03ld", now.tv_nsec / 1000000);
  }
  // One write per line, so lines of concurrent writers do not interleave.
  std::string line = stamp;
  line += ' ';
  line += program_invocation_short_name;
  line += '[' + std::to_string(::getpid()) + ':' + std::to_string(::syscall(SYS_gettid)) + "] ";
  line += text;
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
}

Capture::Capture() : state_(std::make_shared<State>()) {
  ActiveCaptureSlot& slot = CaptureSlot();
  std::lock_guard guard(slot.lock);
  previous_ = slot.state;
  slot.state = state_;
}

Capture::~Capture() {
  ActiveCaptureSlot& slot = CaptureSlot();
  std::lock_guard guard(slot.lock);
  slot.state = previous_;
}

std::vector<Entry> Capture::Entries() const {
  std::lock_guard guard(state_->lock);
  return state_->entries;
}

void Capture::Clear() {
  std::lock_guard guard(state_->lock);
  state_->entries.clear();
}

}  // namespace Platform::UnifiedLog
