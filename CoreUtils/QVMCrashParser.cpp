#include "CoreUtils/QVMCrashParser.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMRegex.h"
#include "Platform/Root/Root.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";
constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kCocoaTextNotReadable = 261;  // the file is not text of the encoding
constexpr std::int64_t kCocoaJsonNotParsed = 3840;

constexpr std::uint64_t kKernelBaseFromSlide = 0xFFFFFF8000100000ull;

constexpr std::string_view kKernelPrefix = "Kernel_";
constexpr std::string_view kUserspacePrefixes[] = {"QVDaemon_", "morvekd_", "morvekctl_"};

QVMCrashError Posix(int errnum) { return {kPosixDomain, errnum, std::strerror(errnum)}; }
QVMCrashError Crashes(std::int64_t code, std::string text) { return {QVMCrashesErrorDomain, code, std::move(text)}; }

struct Patterns {
  QVMRegex panicHeader{R"(Backtrace \(CPU [0-9]+\), Frame : Return Address)", QVMRegex::Mode::kWholeLine};
  QVMRegex panicFrame{R"(0x[0-9a-f]{16} : (0x[0-9a-f]{16})[\s]*)", QVMRegex::Mode::kWholeLine};
  QVMRegex panicExtensionHeader{R"([\s]+Kernel Extensions in backtrace:)", QVMRegex::Mode::kWholeLine};
  QVMRegex panicExtension{R"([\s]+(.+)\(.+\)\[.+\]@(0x[a-z0-9]{16})->(0x[a-z0-9]{16})[\s]*)",
                          QVMRegex::Mode::kWholeLine};
  QVMRegex panicSlide{R"(Kernel slide:[\s]+(0x[0-9a-f]{16}))", QVMRegex::Mode::kWholeLine};
  QVMRegex panicTextBase{R"(__HIB[\s]+text base: (0x[0-9a-f]+)[\s]*)", QVMRegex::Mode::kWholeLine};
  QVMRegex crashedThread{R"(^Thread [0-9]+ Crashed:)", QVMRegex::Mode::kSearch};
  QVMRegex crashFrame{R"(^[0-9]+\s+(\S+(?:\s+\S+)*)\s+(0x[[:xdigit:]]{16}))", QVMRegex::Mode::kSearch};
  QVMRegex binaryImage{R"((0x[[:xdigit:]]+)\s+-\s+(0x[[:xdigit:]]+)\s+\+?(.+)\s+\()", QVMRegex::Mode::kSearch};
  QVMRegex userspaceBuild{R"(^Version:\s*(\d{4,}))", QVMRegex::Mode::kSearch};
  QVMRegex kernelBuild{R"(com\.quorvantine\.sensor(?:\s|\\t)(\d+)\.(\d+))", QVMRegex::Mode::kSearch};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Lines split at "\n", "\r" or "\r\n"; a trailing break leaves an empty last line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

// "0x..." with 1 to 16 hexadecimal digits to its value.
std::optional<std::uint64_t> Hex(std::string_view text) {
  if (!text.starts_with("0x")) return std::nullopt;
  text.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> Decimal32(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Closes the descriptor it holds.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A report's entry, looked at without opening it (O_PATH) and without following a link: the report
// folders are written by others than root, and opening whatever a name there leads to could run a
// device's driver, release a FIFO's writer or wait on a stalled file system. `info` receives what the
// entry is, the link itself for a link.
std::expected<Descriptor, int> LookAtReport(int folder, const char* name, struct stat* info) {
  Descriptor entry(openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.get() < 0 || fstat(entry.get(), info) != 0) return std::unexpected(errno);
  return entry;
}

// The report looked at, opened for reading only when it is a regular file (a directory answers
// EISDIR, a link or any other kind of file EINVAL). The open goes through the looked-at descriptor
// under /proc, so it opens that very file whatever the name leads to by now.
std::expected<Descriptor, int> OpenLookedAtReport(const Descriptor& entry, const struct stat& looked) {
  if (!S_ISREG(looked.st_mode)) return std::unexpected(S_ISDIR(looked.st_mode) ? EISDIR : EINVAL);
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", entry.get());
  Descriptor file(open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat opened {};
  if (file.get() < 0 || fstat(file.get(), &opened) != 0) return std::unexpected(errno);
  if (opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) return std::unexpected(ESTALE);
  return file;
}

// The bytes of the report looked at, at most `limit` of them (EFBIG past it).
std::expected<std::vector<std::uint8_t>, QVMCrashError> ReadBytes(
    const Descriptor& entry, const struct stat& looked, std::uint64_t limit = QVMCrashParser::kMaxReportSize) {
  auto opened = OpenLookedAtReport(entry, looked);
  if (!opened) return std::unexpected(Posix(opened.error()));
  const int fd = opened->get();
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::unexpected(Posix(errno));
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(Posix(EFBIG));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Posix(errno));
    if (n == 0) break;
    // The file may have grown since its size was looked at.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(Posix(EFBIG));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, QVMCrashError> ReadBytes(const std::string& path) {
  struct stat looked {};
  auto entry = LookAtReport(AT_FDCWD, path.c_str(), &looked);
  if (!entry) return std::unexpected(Posix(entry.error()));
  return ReadBytes(*entry, looked);
}

std::string Describe(const QVMCrashError& error) {
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.text + "\"";
}

bool HasUserspacePrefix(std::string_view name) {
  return std::ranges::any_of(kUserspacePrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// A report's bytes as its text: UTF-8 only.
std::expected<std::string, QVMCrashError> ReportText(const std::vector<std::uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!ValidUtf8(text)) return std::unexpected(QVMCrashError{kCocoaDomain, kCocoaTextNotReadable, "not UTF-8 text"});
  return text;
}

// The zlib compression of a report's bytes.
std::expected<std::vector<std::uint8_t>, QVMCrashError> Compressed(const std::vector<std::uint8_t>& bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<std::uint8_t> out;
  try {
    out.resize(length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Posix(ENOMEM));
  }
  // An empty report compresses from no bytes.
  static const Bytef kNothing = 0;
  const Bytef* source = bytes.empty() ? &kNothing : bytes.data();
  if (compress(out.data(), &length, source, static_cast<uLong>(bytes.size())) != Z_OK) {
    return std::unexpected(Posix(EIO));
  }
  out.resize(length);
  return out;
}

}  // namespace

std::expected<std::string, QVMCrashError> QVMCrashParser::readReport(const std::string& path) {
  auto bytes = ReadBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return ReportText(*bytes);
}

QVMBacktraceChecksum QVMCrashParser::checksumDataForBacktrace(const std::vector<std::uint64_t>& backtrace,
                                                              const std::vector<QVMImageInfo>& imagesInBacktrace) {
  std::vector<std::uint8_t> buffer(backtrace.size() * 8, 0);
  for (std::size_t i = 0; i < backtrace.size(); ++i) {
    const std::uint64_t address = backtrace[i];
    std::uint64_t entry = address;
    for (const QVMImageInfo& image : imagesInBacktrace) {
      if (!image.containsAddress(address)) continue;
      entry = (static_cast<std::uint64_t>(image.nameCRC()) << 32) |
              static_cast<std::uint32_t>(address - image.startAddress());
      break;
    }
    for (int b = 0; b < 8; ++b) buffer[i * 8 + b] = static_cast<std::uint8_t>(entry >> (8 * b));
  }
  QVMBacktraceChecksum digest{};
  SHA256(buffer.data(), buffer.size(), digest.data());
  return digest;
}

std::expected<QVMBacktraceChecksum, QVMCrashError> QVMCrashParser::backtraceChecksumForKernelPanicText(
    std::string_view text, bool* isQuorvantine) {
  std::string panicString;
  if (text.starts_with("{")) {
    // The structured form: a header object, then the panic as a JSON object.
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.size() != 2) return std::unexpected(Crashes(QVMCrashesErrorNoPanicString, "not two lines"));
    const nlohmann::json body = nlohmann::json::parse(lines[1], nullptr, false);
    if (body.is_discarded()) return std::unexpected(QVMCrashError{kCocoaDomain, kCocoaJsonNotParsed, "not JSON"});
    const auto member = body.is_object() ? body.find("macOSPanicString") : body.end();
    if (!body.is_object() || member == body.end() || !member->is_string()) {
      return std::unexpected(Crashes(QVMCrashesErrorNoPanicString, "no panic string"));
    }
    panicString = member->get<std::string>();
    text = panicString;
  }

  const Patterns& p = P();
  bool headerSeen = false, inFrames = false, inExtensions = false, product = false;
  std::uint64_t slide = 0, textBase = 0;
  std::vector<std::uint64_t> addresses;
  std::vector<QVMImageInfo> images;
  for (std::string_view line : Lines(text)) {
    if (!headerSeen) {
      if (p.panicHeader.matches(line)) headerSeen = inFrames = true;
      continue;
    }
    if (inFrames) {
      if (auto frame = p.panicFrame.match(line)) {
        if (auto address = Hex((*frame)[1])) addresses.push_back(*address);
        continue;
      }
      if (p.panicExtensionHeader.matches(line)) {
        inFrames = false;
        inExtensions = true;
        continue;
      }
    }
    if (inExtensions) {
      if (auto extension = p.panicExtension.match(line)) {
        const auto start = Hex((*extension)[2]);
        const auto end = Hex((*extension)[3]);
        if (start && end) {
          std::string name((*extension)[1]);
          if (name.find("com.quorvantine.") != std::string::npos) product = true;
          images.emplace_back(std::move(name), *start, *end);
        }
        continue;
      }
    }
    if (line.empty() && (inFrames || inExtensions)) {
      inFrames = inExtensions = false;
      if (!product) break;
      continue;
    }
    if (auto slideLine = p.panicSlide.match(line)) {
      slide = Hex((*slideLine)[1]).value_or(slide);
      continue;
    }
    if (auto base = p.panicTextBase.match(line)) {
      textBase = Hex((*base)[1]).value_or(textBase);
      break;
    }
  }
  if (!product) return std::unexpected(Crashes(QVMCrashesErrorNoProductBacktrace, "no product backtrace"));
  std::uint64_t kernelStart = textBase;
  if (kernelStart == 0) {
    if (slide == 0) return std::unexpected(Crashes(QVMCrashesErrorNoKernelLoadAddress, "no kernel load address"));
    kernelStart = slide + kKernelBaseFromSlide;
  }
  images.insert(images.begin(), QVMImageInfo("kernel", kernelStart, UINT64_MAX));
  if (isQuorvantine != nullptr) *isQuorvantine = true;
  return checksumDataForBacktrace(addresses, images);
}

std::expected<QVMBacktraceChecksum, QVMCrashError> QVMCrashParser::backtraceChecksumForProcessCrashText(
    std::string_view text, bool* isQuorvantine) {
  const Patterns& p = P();
  bool crashedSeen = false, inFrames = false, imagesStarted = false, inImages = false;
  std::vector<std::uint64_t> addresses;
  std::vector<QVMImageInfo> images;
  for (std::string_view line : Lines(text)) {
    if (!crashedSeen) {
      if (p.crashedThread.matches(line)) crashedSeen = inFrames = true;
      continue;
    }
    if (inFrames) {
      if (line.empty()) {
        inFrames = false;
      } else if (auto frame = p.crashFrame.match(line)) {
        if (auto address = Hex((*frame)[2])) addresses.push_back(*address);
      }
      continue;
    }
    if (!imagesStarted) {
      if (line == "Binary Images:") imagesStarted = inImages = true;
      continue;
    }
    if (!inImages) continue;
    if (line.empty()) break;
    if (auto image = p.binaryImage.match(line)) {
      const auto start = Hex((*image)[1]);
      const auto end = Hex((*image)[2]);
      if (start && end) images.emplace_back(std::string((*image)[3]), *start, *end);
    }
  }
  if (isQuorvantine != nullptr) *isQuorvantine = true;
  return checksumDataForBacktrace(addresses, images);
}

std::expected<QVMBacktraceChecksum, QVMCrashError> QVMCrashParser::backtraceChecksumForKernelPanicAtURL(
    const std::string& path, bool* isQuorvantine) {
  auto text = readReport(path);
  if (!text) return std::unexpected(text.error());
  return backtraceChecksumForKernelPanicText(*text, isQuorvantine);
}

std::expected<QVMBacktraceChecksum, QVMCrashError> QVMCrashParser::backtraceChecksumForProcessCrashAtURL(
    const std::string& path, bool* isQuorvantine) {
  auto text = readReport(path);
  if (!text) {
    Log::error("Could not read crash log file. Error: " + Describe(text.error()));
    return std::unexpected(text.error());
  }
  return backtraceChecksumForProcessCrashText(*text, isQuorvantine);
}

std::optional<std::uint32_t> QVMCrashParser::sensorBuildNumberForText(std::string_view text, bool isUserspace) {
  const Patterns& p = P();
  for (std::string_view line : Lines(text)) {
    if (isUserspace) {
      if (auto version = p.userspaceBuild.match(line)) return Decimal32((*version)[1]);
    } else if (auto version = p.kernelBuild.match(line)) {
      return Decimal32(std::string((*version)[1]) + std::string((*version)[2]));
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> QVMCrashParser::sensorBuildNumberForFileAtURL(const std::string& path, bool isUserspace) {
  auto text = readReport(path);
  if (!text) {
    Log::error("Could not read crash log file. Error: " + Describe(text.error()));
    return std::nullopt;
  }
  return sensorBuildNumberForText(*text, isUserspace);
}

std::expected<std::vector<std::uint8_t>, QVMCrashError> QVMCrashParser::compressedDataFromFileAtURL(
    const std::string& path) {
  // Read, not mapped: a report cut short while it is compressed would make the mapping fault (SIGBUS)
  // past its new end.
  auto bytes = ReadBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return Compressed(*bytes);
}

namespace {

// Whether a report's name is of a user-space crash (true) or of a kernel panic (false); none for any
// other name.
std::optional<bool> IsUserspaceReport(std::string_view name) {
  if (name.starts_with(kKernelPrefix)) return false;
  if (HasUserspacePrefix(name)) return true;
  return std::nullopt;
}

// The report at `path`, read (its `bytes`) and modified (`modified`, seconds since 1970) as it was when
// it was looked at, judged and reduced. It is read once: what is judged to be the product's own report
// is what is sent, even when whoever can write the reports' folder replaces the file meanwhile.
std::expected<QVMCrashInfo, QVMCrashError> CrashInfoOf(
    const std::string& path, bool userspace, const std::expected<std::vector<std::uint8_t>, QVMCrashError>& bytes,
    std::int64_t modified) {
  bool isQuorvantine = false;
  auto text = bytes ? ReportText(*bytes) : std::unexpected(bytes.error());
  if (!text) {
    if (userspace) Log::error("Could not read crash log file. Error: " + Describe(text.error()));
    return std::unexpected(text.error());
  }
  auto checksum = userspace ? QVMCrashParser::backtraceChecksumForProcessCrashText(*text, &isQuorvantine)
                            : QVMCrashParser::backtraceChecksumForKernelPanicText(*text, &isQuorvantine);
  if (!checksum) return std::unexpected(checksum.error());
  QVMCrashInfo info;
  info.isQuorvantine = isQuorvantine;
  info.fileURL = path;
  info.modified = modified;
  info.backtraceChecksum = *checksum;
  if (isQuorvantine) {
    auto compressed = Compressed(*bytes);
    if (!compressed) return std::unexpected(compressed.error());
    info.crashlogData = std::move(*compressed);
  }
  info.sensorBuildNumber = QVMCrashParser::sensorBuildNumberForText(*text, userspace);
  return info;
}

}  // namespace

std::expected<QVMCrashInfo, QVMCrashError> QVMCrashParser::crashInfoForFile(const std::string& path) {
  const std::optional<bool> userspace = IsUserspaceReport(fs::path(path).filename().string());
  if (!userspace) return std::unexpected(Posix(EINVAL));
  struct stat looked {};
  auto entry = LookAtReport(AT_FDCWD, path.c_str(), &looked);
  return CrashInfoOf(path, *userspace, entry ? ReadBytes(*entry, looked) : std::unexpected(Posix(entry.error())),
                     looked.st_mtim.tv_sec);
}

std::vector<QVMCrashInfo> QVMCrashParser::listOfCrashesSince(std::uint64_t since, bool includeUserspaceCrashes) {
  return listOfCrashesSince(
      since,
      {Platform::SystemPath("/Library/Logs/DiagnosticReports"), Platform::SystemPath("/Library/Logs/CrashReporter")},
      includeUserspaceCrashes);
}

std::vector<QVMCrashInfo> QVMCrashParser::listOfCrashesSince(std::uint64_t since,
                                                             const std::vector<std::string>& directories,
                                                             bool includeUserspaceCrashes) {
  std::vector<QVMCrashInfo> crashes;
  std::uint64_t held = 0, read = 0;
  for (const std::string& directory : directories) {
    const std::unique_ptr<DIR, int (*)(DIR*)> opened(opendir(directory.c_str()), closedir);
    DIR* const folder = opened.get();
    if (folder == nullptr) {
      Log::warn("Failed to fetch information about " + directory + ": " + std::strerror(errno));
      continue;
    }
    // Only the names of reports are held, and no more of them than a folder may give.
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* found = readdir(folder);
      if (found == nullptr) {
        if (errno != 0) Log::warn("Failed to fetch information about " + directory + ": " + std::strerror(errno));
        break;
      }
      const std::string_view name = found->d_name;
      const std::optional<bool> userspace = IsUserspaceReport(name);
      if (name.starts_with('.') || !userspace || (*userspace && !includeUserspaceCrashes)) continue;
      if (names.size() == kMaxFolderReports) {
        Log::warn("Leaving out the reports after " + std::to_string(names.size()) + " in " + directory);
        break;
      }
      names.emplace_back(name);
    }
    // A stable order: by name.
    std::ranges::sort(names);
    for (const std::string& name : names) {
      const bool userspace = *IsUserspaceReport(name);
      const std::string path = (fs::path(directory) / name).string();
      // The time is the entry's own: a link is not followed (a user's link to a file on a stalled file
      // system would hold the caller), and the report read afterwards is the file looked at here.
      struct stat looked {};
      auto entry = LookAtReport(dirfd(folder), name.c_str(), &looked);
      if (!entry) {
        Log::warn("Failed to get last mod date for " + path + ": " + std::strerror(entry.error()));
        continue;
      }
      if (looked.st_mtim.tv_sec < 0 || static_cast<std::uint64_t>(looked.st_mtim.tv_sec) <= since) continue;
      // The size looked at is what the report may take of what is left to read; grown since, it is
      // refused (EFBIG) rather than read further. A larger report than any is refused unread.
      const std::uint64_t length = static_cast<std::uint64_t>(std::max<off_t>(looked.st_size, 0));
      if (length <= kMaxReportSize) {
        if (length > kMaxListedReadBytes - read) {
          Log::warn("Leaving out " + path + ": the reports read before it are the most a listing reads");
          continue;
        }
        read += length;
      }
      auto crash = CrashInfoOf(path, userspace, ReadBytes(*entry, looked, std::min(length, kMaxReportSize)),
                               looked.st_mtim.tv_sec);
      if (!crash) {
        Log::warn("Failed to gather crash info for " + path + ": " + Describe(crash.error()));
        continue;
      }
      if (!crash->isQuorvantine) continue;
      const std::uint64_t size = crash->crashlogData ? crash->crashlogData->size() : 0;
      if (held + size > kMaxListedBytes) {
        Log::warn("Leaving out " + path + ": the reports listed before it hold the most a listing keeps");
        continue;
      }
      held += size;
      crashes.push_back(std::move(*crash));
    }
  }
  return crashes;
}
