#include "Source/Communications/Protocol/CloudProtoMessageType.h"

#include <array>
#include <atomic>

#include "Source/Communications/Protocol/CloudProtoMessages.h"

namespace Communications {

namespace {

template <class T>
MessageParseResult Parse(ByteView wholeMessage) {
  auto parsed = T::from(wholeMessage);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::make_unique<T>(std::move(*parsed));
}

struct Row {
  CloudProtoMagic magic;
  const char* name;
  CloudProtoMessageVersion version;
  std::uint32_t fixedSize;
  std::atomic<std::uint32_t> maxSize;
  std::atomic<CloudProtoParser> parser;
};

std::array<Row, 15>& Table() {
  static std::array<Row, 15> table{{
      {CloudProtoMagic::connectV2, "CloudProtoConnectV2", CloudProtoConnectV2::kVersion, CloudProtoConnectV2::kSize,
       kMaxCloudSessionMessageSize, &Parse<CloudProtoConnectV2>},
      {CloudProtoMagic::established, "CloudProtoEstablished", 1, CloudProtoEstablished::kSize,
       kMaxCloudSessionMessageSize, &Parse<CloudProtoEstablished>},
      {CloudProtoMagic::event, "CloudProtoEvent", 1, CloudProtoEvent::kFixedSize, kMaxCloudSessionMessageSize,
       &Parse<CloudProtoEvent>},
      {CloudProtoMagic::eventAck, "CloudProtoEventAck", 1, CloudProtoEventAck::kSize, kMaxCloudSessionMessageSize,
       &Parse<CloudProtoEventAck>},
      {CloudProtoMagic::lfoPutConnect, "LFOPutConnect", 1, 44, 0, nullptr},
      {CloudProtoMagic::lfoPutConnectReplyOK, "LFOPutConnectReplyOK", 1, 8, 0, nullptr},
      {CloudProtoMagic::lfoPutRequest, "LFOPutRequest", 1, 58, 0, nullptr},
      {CloudProtoMagic::lfoPutResponseOK, "LFOPutResponseOK", 1, 28, 0, nullptr},
      {CloudProtoMagic::lfoPutResponseRetry, "LFOPutResponseRetry", 1, 16, 0, nullptr},
      {CloudProtoMagic::lfoPutResponseUnneeded, "LFOPutResponseUnneeded", 1, 16, 0, nullptr},
      {CloudProtoMagic::lfoPutPayload, "LFOPutPayload", 1, 29, 0, nullptr},
      {CloudProtoMagic::lfoPutPayloadResponse, "LFOPutPayloadResponse", 1, 16, 0, nullptr},
      {CloudProtoMagic::lfoGetRequest, "LFOGetRequest", 1, 28, 0, nullptr},
      {CloudProtoMagic::lfoGetOK, "LFOGetOK", 1, 12, 0, nullptr},
      {CloudProtoMagic::lfoGetFailure, "LFOGetFailure", 1, 16, 0, nullptr},
  }};
  return table;
}

Row* Find(CloudProtoMagic magic) {
  for (Row& row : Table()) {
    if (row.magic == magic) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<CloudProtoMessageType> messageType(CloudProtoMagic magic) {
  const Row* row = Find(magic);
  if (row == nullptr) return std::nullopt;
  // The parser is published after its limit: reading it first sees a limit at least as new.
  const CloudProtoParser parser = row->parser.load(std::memory_order_acquire);
  return CloudProtoMessageType{
      row->magic, row->name, row->version, row->fixedSize, row->maxSize.load(std::memory_order_acquire), parser};
}

bool RegisterMessageParser(CloudProtoMagic magic, CloudProtoParser parser, std::uint32_t maxSize) {
  Row* row = Find(magic);
  if (row == nullptr || parser == nullptr || maxSize < row->fixedSize) return false;
  row->maxSize.store(maxSize, std::memory_order_release);
  row->parser.store(parser, std::memory_order_release);
  return true;
}

MessageParseResult ParseMessage(CloudProtoMagic magic, ByteView wholeMessage) {
  const auto type = messageType(magic);
  if (!type || type->parser == nullptr) {
    return std::unexpected(CloudProtoError::invalidMagic(static_cast<std::uint16_t>(magic)));
  }
  return type->parser(wholeMessage);
}

CloudProtoCommon CloudProtoMessage::common() const {
  const auto type = messageType(magic());
  const std::size_t fixed = type ? type->fixedSize : CloudProtoCommon::kSize;
  return CloudProtoCommon{magic(), 1, static_cast<std::uint32_t>(fixed + variableLength())};
}

}  // namespace Communications
