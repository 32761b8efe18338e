#pragma once
// Utils::FileType (class 0x411): the stateless file-type component. Any thread may scan.

#include <atomic>
#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/FileType/FileFormat.h"

namespace Utils {

inline constexpr std::uint32_t kFileTypeClassId = 0x411;

struct IFileType {
  static constexpr std::uint32_t kInterfaceId = 20000;

  virtual std::uint32_t FastScanForFileTypes(const void* data, std::uint32_t length, std::uint32_t offset) = 0;
  virtual FileFormatType DeepScanForFileType(const void* data, std::uint32_t length, std::uint32_t mask,
                                             std::uint16_t* kind) = 0;
  // The file-written event id of `format` and its flags (flags 2..4 may be null). A format outside the
  // table gives 0 and clears every flag asked for.
  virtual std::uint32_t ConvertFileTypeToFileWrittenEventId(FileFormatType format, std::uint8_t* hashFlag,
                                                            std::uint8_t* flag2, std::uint8_t* flag3,
                                                            std::uint8_t* flag4) = 0;
  virtual std::uint32_t GetMaximumFastScanOffset() = 0;

 protected:
  ~IFileType() = default;
};

class FileType final : public IFileType {
 public:
  static constexpr std::uint32_t kComponentInterfaceId = 1000;

  // The class factory: a new instance each time, answering `iid` (1000 or 20000) with one reference.
  static NTSTATUS CreateInstance(void* configurationContext, std::uint32_t iid, void** out);

  std::uint32_t AddRef();
  std::uint32_t Release();
  NTSTATUS QueryInterface(std::uint32_t iid, void** out);
  void* GetConfigurationContext() { return context_; }

  std::uint32_t FastScanForFileTypes(const void* data, std::uint32_t length, std::uint32_t offset) override;
  FileFormatType DeepScanForFileType(const void* data, std::uint32_t length, std::uint32_t mask,
                                     std::uint16_t* kind) override;
  std::uint32_t ConvertFileTypeToFileWrittenEventId(FileFormatType format, std::uint8_t* hashFlag, std::uint8_t* flag2,
                                                    std::uint8_t* flag3, std::uint8_t* flag4) override;
  std::uint32_t GetMaximumFastScanOffset() override { return 0; }

 private:
  explicit FileType(void* context) : context_(context) {}
  ~FileType() = default;

  std::atomic<std::uint32_t> references_{1};
  void* context_;
};

}  // namespace Utils
