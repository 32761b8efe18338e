#pragma once
// Finds the crash and kernel-panic reports written since a given time in the system's report folders,
// keeps those of the product (panics that show one of its kernel extensions, crashes of its three
// programs), and reduces each to a backtrace checksum that does not depend on where the code was
// loaded, the report compressed with zlib, and the product's build number. Stateless: every operation
// may run on any thread at once.
//
// A report is read whole into memory, up to kMaxReportSize bytes; a larger one is refused (EFBIG), as
// is text that is not UTF-8.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreUtils/QVMCrashInfo.h"

class QVMCrashParser {
 public:
  static constexpr std::uint64_t kMaxReportSize = 32u << 20;
  // A listing holds at most this much compressed report data in all: a report that would pass it is
  // left out (with a warning), so whoever can write a report folder cannot make the caller hold many
  // large reports (or one report under many names) at once.
  static constexpr std::uint64_t kMaxListedBytes = kMaxReportSize;
  // A listing reads at most this many bytes of reports in all (a report that would pass it is left out,
  // with a warning), and takes at most this many reports' names from a folder (the others it gives are
  // left out): whoever can write a report folder cannot make the caller read for hours (one large sparse
  // report under many names) or hold a name for each of millions of entries.
  static constexpr std::uint64_t kMaxListedReadBytes = 4 * kMaxReportSize;
  static constexpr std::size_t kMaxFolderReports = 1024;

  // The reports of "/Library/Logs/DiagnosticReports" and "/Library/Logs/CrashReporter" (under the
  // root prefix) modified later than `since` (whole seconds since 1970).
  static std::vector<QVMCrashInfo> listOfCrashesSince(std::uint64_t since, bool includeUserspaceCrashes);
  static std::vector<QVMCrashInfo> listOfCrashesSince(std::uint64_t since, const std::vector<std::string>& directories,
                                                      bool includeUserspaceCrashes);

  static std::expected<QVMCrashInfo, QVMCrashError> crashInfoForFile(const std::string& path);
  static std::expected<QVMBacktraceChecksum, QVMCrashError> backtraceChecksumForKernelPanicAtURL(
      const std::string& path, bool* isQuorvantine);
  static std::expected<QVMBacktraceChecksum, QVMCrashError> backtraceChecksumForProcessCrashAtURL(
      const std::string& path, bool* isQuorvantine);
  static QVMBacktraceChecksum checksumDataForBacktrace(const std::vector<std::uint64_t>& backtrace,
                                                       const std::vector<QVMImageInfo>& imagesInBacktrace);
  // None when no line names it, or when its digits do not fit 32 bits.
  static std::optional<std::uint32_t> sensorBuildNumberForFileAtURL(const std::string& path, bool isUserspace);
  static std::expected<std::vector<std::uint8_t>, QVMCrashError> compressedDataFromFileAtURL(const std::string& path);

  // The same over a report's text (already read).
  static std::expected<QVMBacktraceChecksum, QVMCrashError> backtraceChecksumForKernelPanicText(std::string_view text,
                                                                                                bool* isQuorvantine);
  static std::expected<QVMBacktraceChecksum, QVMCrashError> backtraceChecksumForProcessCrashText(std::string_view text,
                                                                                                 bool* isQuorvantine);
  static std::optional<std::uint32_t> sensorBuildNumberForText(std::string_view text, bool isUserspace);
  // The report's text: at most kMaxReportSize bytes of UTF-8.
  static std::expected<std::string, QVMCrashError> readReport(const std::string& path);
};
