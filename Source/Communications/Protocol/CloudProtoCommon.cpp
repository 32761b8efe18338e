#include "Source/Communications/Protocol/CloudProtoCommon.h"

#include <cstdio>

namespace Communications {

void CloudProtoCommon::Write(std::uint8_t* out) const {
  StoreBe16(out, static_cast<std::uint16_t>(magic));
  StoreBe16(out + 2, version);
  StoreBe32(out + 4, size);
}

NetworkData CloudProtoCommon::networkData() const {
  NetworkData data;
  Write(data.AppendInline(kSize));
  return data;
}

std::expected<CloudProtoCommon, DataError> CloudProtoCommon::from(ByteView networkData) {
  auto record = ReadRecord<kSize>(networkData, kRecordName);
  if (!record) return std::unexpected(record.error());
  const std::uint8_t* p = record->data();
  return CloudProtoCommon{static_cast<CloudProtoMagic>(LoadBe16(p)), LoadBe16(p + 2), LoadBe32(p + 4)};
}

std::string Describe(CloudProtoMagic magic) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(magic));
  return text;
}

}  // namespace Communications
