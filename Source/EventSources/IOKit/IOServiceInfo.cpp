#include "Source/EventSources/IOKit/IOServiceInfo.h"

#include "Source/utils/Win32Filetime.h"

namespace {

constexpr std::size_t kBufferSize = 4096;

std::string Bounded(const std::optional<std::string>& text) {
  if (!text) return {};
  if (text->size() < kBufferSize) return *text;
  std::size_t length = kBufferSize - 1;
  // Do not end inside a UTF-8 sequence: step back over continuation bytes to the sequence's start.
  while (length > 0 && (static_cast<unsigned char>((*text)[length]) & 0xC0) == 0x80) --length;
  return text->substr(0, length);
}

std::shared_ptr<QVInt64Number> Now() { return QVInt64Number::numberWithValue(Win32Filetime::now().largeInt()); }

}  // namespace

IOServiceInfo IOServiceInfo::initWithService(const Platform::IORegistry::Service& service) {
  IOServiceInfo info;
  if (!service) return info;
  info.name = Bounded(service->name);
  info.path = Bounded(service->path);
  for (const std::string& name : service->classChain) {
    if (!info.inheritance.empty()) info.inheritance += ':';
    info.inheritance += name;
  }
  return info;
}

std::shared_ptr<QVEventIOServiceRegisterMacV1> IOServiceInfo::registerEvent() const {
  return QVEventIOServiceRegisterMacV1::initWithContextTimeStamp({
      .contextTimeStamp = Now(),
      .iOServiceName = name,
      .iOServiceClass = inheritance,
      .iOServicePath = path,
      .iOServiceProperties = std::vector<std::uint8_t>{},
      .universalFields = nullptr,
  });
}

std::shared_ptr<QVEventIOServiceTerminateMacV1> IOServiceInfo::terminateEvent() const {
  return QVEventIOServiceTerminateMacV1::initWithContextTimeStamp({
      .contextTimeStamp = Now(),
      .iOServiceName = name,
      .iOServiceClass = inheritance,
      .iOServicePath = path,
      .universalFields = nullptr,
  });
}
