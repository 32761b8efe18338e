#include "Source/Actors/LFO/Download/LFODownloadTaskError.h"

#include <cstdio>

namespace LFO {

using Communications::NtStatus;

LFODownloadTaskError LFODownloadTaskError::unexpectedNonzeroOffset(std::uint32_t offset) {
  LFODownloadTaskError error = of(Case::unexpectedNonzeroOffset);
  error.offset = offset;
  return error;
}

LFODownloadTaskError LFODownloadTaskError::unexpectedResponse(Communications::CloudProtoMagic magic,
                                                              std::string description) {
  LFODownloadTaskError error = of(Case::unexpectedResponse);
  error.magic = magic;
  error.message = std::move(description);
  return error;
}

LFODownloadTaskError LFODownloadTaskError::lfoGetFailure(std::uint16_t code, std::string text) {
  LFODownloadTaskError error = of(Case::lfoGetFailure);
  error.code = code;
  error.message = std::move(text);
  return error;
}

std::string Describe(const LFODownloadTaskError& error) {
  using Case = LFODownloadTaskError::Case;
  switch (error.kind) {
    case Case::unexpectedNonzeroOffset:
      return "unexpectedNonzeroOffset(offset: " + std::to_string(error.offset) + ")";
    case Case::unexpectedResponse:
      return "unexpectedResponse(magic: " + Communications::Describe(error.magic) + ", msg: " + error.message + ")";
    case Case::lfoGetFailure:
      return "lfoGetFailure(code: " + std::to_string(error.code) + ", msg: \"" + error.message + "\")";
    case Case::unexpectedEOF:
      return "unexpectedEOF";
    case Case::failedToReadData:
      return "failedToReadData";
    case Case::failedToParseMessageHeader:
      return "failedToParseMessageHeader";
    case Case::failedToParseMessagePayload:
      return "failedToParseMessagePayload";
    case Case::encryptedHashDoesNotMatch:
      return "encryptedHashDoesNotMatch";
    case Case::plaintextHashDoesNotMatch:
      return "plaintextHashDoesNotMatch";
  }
  return "LFODownloadTaskError";
}

std::string Describe(const LFODownloadError& error) {
  if (const auto* own = std::get_if<LFODownloadTaskError>(&error)) return Describe(*own);
  if (const auto* tls = std::get_if<Platform::Tls::Error>(&error)) return Platform::Tls::Describe(*tls);
  return Describe(std::get<DownloadFileError>(error));
}

std::string DecodeUtf8Lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t low = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      low = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      low = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      low = 0x10000;
    }
    bool valid = length != 0 && i + length <= bytes.size();
    std::uint32_t point = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      valid = (c & 0xC0) == 0x80;
      point = (point << 6) | (c & 0x3F);
    }
    valid = valid && point >= low && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF);
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

LFODownloadTaskResult LFODownloadTaskResult::init(const std::optional<LFODownloadError>& error) {
  if (!error) return {};
  if (const auto* own = std::get_if<LFODownloadTaskError>(&*error)) {
    using Case = LFODownloadTaskError::Case;
    switch (own->kind) {
      case Case::lfoGetFailure:
        return {NtStatus::cloudError, own->message, own->code};
      case Case::unexpectedResponse:
        return {NtStatus::unsuccessful, "Unexpected response, magic " + Communications::Describe(own->magic), 0};
      case Case::encryptedHashDoesNotMatch:
      case Case::plaintextHashDoesNotMatch:
        return {NtStatus::unmatchedHash, Describe(*own), 0};
      default:
        break;
    }
  }
  return {NtStatus::unsuccessful, Describe(*error), 0};
}

std::string LFODownloadTaskResult::description() const {
  char status[16];
  std::snprintf(status, sizeof status, "0x%08X", static_cast<std::uint32_t>(this->status));
  return std::string("LFODownloadTaskResult(status ") + status + ", errorText \"" + errorText + "\", cloudErrorCode " +
         std::to_string(cloudErrorCode) + ")";
}

}  // namespace LFO
