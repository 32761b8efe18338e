#pragma once
// How one download attempt fails, and the answer the cloud sees for it: a status, a text and the
// server's own error code.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Tls/Error.h"
#include "Source/Actors/LFO/Download/DownloadTarget.h"
#include "Source/Communications/Protocol/CloudProtoCommon.h"
#include "Source/Communications/Protocol/NtStatus.h"

namespace LFO {

struct LFODownloadTaskError {
  enum class Case : std::uint8_t {
    unexpectedNonzeroOffset,      // offset
    unexpectedResponse,           // magic, message: a known message other than get OK or failure
    lfoGetFailure,                // code, message: the server's error
    unexpectedEOF,                // the stream ended before the message did
    failedToReadData,             // a read brought neither data nor an error
    failedToParseMessageHeader,   // the header's message_size cannot hold a header
    failedToParseMessagePayload,  // unknown magic, a size its type cannot have, or a refused parse
    encryptedHashDoesNotMatch,
    plaintextHashDoesNotMatch,
  };
  Case kind = Case::unexpectedEOF;
  std::uint32_t offset = 0;
  std::uint16_t code = 0;
  Communications::CloudProtoMagic magic{};
  std::string message;

  static LFODownloadTaskError of(Case kind) {
    LFODownloadTaskError error;
    error.kind = kind;
    return error;
  }
  static LFODownloadTaskError unexpectedNonzeroOffset(std::uint32_t offset);
  static LFODownloadTaskError unexpectedResponse(Communications::CloudProtoMagic magic, std::string description);
  static LFODownloadTaskError lfoGetFailure(std::uint16_t code, std::string text);
  friend bool operator==(const LFODownloadTaskError&, const LFODownloadTaskError&) = default;
};

// Whatever ended an attempt: the conversation, the connection, or the file.
using LFODownloadError = std::variant<LFODownloadTaskError, Platform::Tls::Error, DownloadFileError>;

std::string Describe(const LFODownloadTaskError& error);
std::string Describe(const LFODownloadError& error);

// The text of a server's message: UTF-8, every ill-formed byte replaced by U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);

struct LFODownloadTaskResult {
  Communications::NtStatus status = Communications::NtStatus::success;
  std::string errorText;
  std::uint16_t cloudErrorCode = 0;

  static LFODownloadTaskResult init(const std::optional<LFODownloadError>& error);
  std::string description() const;
  friend bool operator==(const LFODownloadTaskResult&, const LFODownloadTaskResult&) = default;
};

}  // namespace LFO
