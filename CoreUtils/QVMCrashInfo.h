#pragma once
// What the crash-report parser keeps of one report, and of one image loaded in a backtrace.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One loaded image: name, inclusive address range, and the CRC-32 of the name.
class QVMImageInfo {
 public:
  QVMImageInfo(std::string name, std::uint64_t startAddress, std::uint64_t endAddress);
  static QVMImageInfo imageInfoWithName(std::string name, std::uint64_t startAddress, std::uint64_t endAddress) {
    return QVMImageInfo(std::move(name), startAddress, endAddress);
  }

  const std::string& name() const { return name_; }
  std::uint64_t startAddress() const { return startAddress_; }
  std::uint64_t endAddress() const { return endAddress_; }
  // zlib CRC-32 of the first N bytes of the name's UTF-8 form, N being the name's length in UTF-16
  // units: every byte of an ASCII name, only a prefix of one with characters beyond ASCII. Kept so,
  // because checksums already reported were made that way.
  std::uint32_t nameCRC() const { return nameCRC_; }
  bool containsAddress(std::uint64_t address) const { return startAddress_ <= address && address <= endAddress_; }
  std::string description() const;

 private:
  std::string name_;
  std::uint64_t startAddress_;
  std::uint64_t endAddress_;
  std::uint32_t nameCRC_;
};

using QVMBacktraceChecksum = std::array<std::uint8_t, 32>;

struct QVMCrashInfo {
  bool isQuorvantine = false;
  std::string fileURL;  // the report's path
  // The report's modification time (seconds since 1970), of the file that was read: its name may lead
  // elsewhere by now.
  std::int64_t modified = 0;
  QVMBacktraceChecksum backtraceChecksum{};
  std::optional<std::vector<std::uint8_t>> crashlogData;  // the report in zlib format, for the product's
  std::optional<std::uint32_t> sensorBuildNumber;

  std::string description() const { return "<QVMCrashInfo:[" + fileURL + "]>"; }
};

// The errors of the parser: its own domain (codes below), the POSIX domain (errno values), and the
// Cocoa domain for text that cannot be read or JSON that cannot be parsed.
struct QVMCrashError {
  std::string domain;
  std::int64_t code = 0;
  std::string text;

  bool operator==(const QVMCrashError& other) const { return domain == other.domain && code == other.code; }
};

inline constexpr const char* QVMCrashesErrorDomain = "QVMCrashesErrorDomain";
inline constexpr std::int64_t QVMCrashesErrorNoProductBacktrace = 0;
inline constexpr std::int64_t QVMCrashesErrorNoKernelLoadAddress = 1;
inline constexpr std::int64_t QVMCrashesErrorNoPanicString = 2;
