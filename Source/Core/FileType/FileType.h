#pragma once
// Utils::FileType (class 0x411): the stateless file-type component, a new instance per creation. Any
// thread may scan.

#include <cstdint>

#include "NtCompat/Status.h"
#include "Source/Core/Component/Interfaces.h"
#include "Source/Core/Component/QVComponent.h"
#include "Source/Core/FileType/FileFormat.h"

namespace Utils {

struct IFileType : IComponent {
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
};

class FileType : public QVComponent<IFileType> {
 public:
  explicit FileType(void* context) : QVComponent(context) {}

  // The class-table factory: a new instance with one reference.
  static NTSTATUS CreateInstance(void* context, IComponent** out);

  std::uint32_t FastScanForFileTypes(const void* data, std::uint32_t length, std::uint32_t offset) override;
  FileFormatType DeepScanForFileType(const void* data, std::uint32_t length, std::uint32_t mask,
                                     std::uint16_t* kind) override;
  std::uint32_t ConvertFileTypeToFileWrittenEventId(FileFormatType format, std::uint8_t* hashFlag, std::uint8_t* flag2,
                                                    std::uint8_t* flag3, std::uint8_t* flag4) override;
  std::uint32_t GetMaximumFastScanOffset() override { return 0; }
};

}  // namespace Utils
