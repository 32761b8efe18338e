// A kernel request as QVDaemon's channel checks it: the common header, the version and length rules and
// the bounds of every text field and count, the field reads a handler then makes, and the resolution
// of its paths under the root into the folder and last part the handlers act on.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Source/SSLDaemon/Handlers/KernelPath.h"
#include "Source/SSLDaemon/Handlers/RootFolder.h"
#include "Source/SSLDaemon/Protocol/UserProto.h"

namespace {

// A resolved kernel path is absolute and holds no empty, "." or ".." part that could lead elsewhere.
void CheckResolved(std::optional<std::string_view> path) {
  if (!path) return;
  const auto resolved = QvdKernelPath::Resolve(*path);
  if (!resolved) {
    if (!path->empty() && path->front() == '/') std::abort();
    return;
  }
  const std::string& text = *resolved;
  if (text.empty() || text.front() != '/' || text.find("//") != std::string::npos) std::abort();
  const std::string bounded = text.back() == '/' ? text : text + "/";
  if (bounded.find("/../") != std::string::npos || bounded.find("/./") != std::string::npos) std::abort();
  // The folder and last part the handlers act on put the path back together; the part is one name.
  const auto last = QvdKernelPath::SplitLast(text);
  if (last.folder.empty() || last.folder.front() != '/' || last.folder.back() != '/') std::abort();
  const std::string_view name = last.name.back() == '/' ? std::string_view(last.name).substr(0, last.name.size() - 1)
                                                        : std::string_view(last.name);
  if (name.empty() || name.find('/') != std::string_view::npos) std::abort();
  if (text != "/" && last.folder + last.name != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> request(data, size);
  bool withRequest = false;
  const NTSTATUS status = UserProto::ValidateRequest(request, &withRequest);
  if (withRequest != (size >= sizeof(_USERPROTO_COMMON))) std::abort();
  if (status != STATUS_SUCCESS && status != UserProto::kStatusDataError) std::abort();
  const UserProto::RequestView view(request);
  for (std::size_t offset = 0; offset <= size + 4; offset += 4) {
    if (auto text = view.Text(offset); text && offset + text->size() >= size) std::abort();
    if (view.Word(offset).has_value() != (offset + 4 <= size)) std::abort();
  }
  if (status != STATUS_SUCCESS) return 0;
  // What the handlers read of an accepted request lies within it.
  const auto header = UserProto::ReadHeader(request);
  switch (header->command) {
    case UserProto::kDeleteFile:
    case UserProto::kMkdir:
      if (!view.Text(12)) std::abort();
      CheckResolved(view.Text(12));
      break;
    case UserProto::kRenameFile: {
      const auto source = view.Text(20);
      if (!source || !view.Text(20 + source->size() + 1)) std::abort();
      CheckResolved(source);
      CheckResolved(view.Text(20 + source->size() + 1));
      break;
    }
    case UserProto::kLookupName:
    case UserProto::kLookupAddress:
      if (!view.Text(16)) std::abort();
      break;
    case UserProto::kSetContainmentRules:
      if (!view.Records(16, *view.Word(12), UserProto::kContainmentRuleSize)) std::abort();
      break;
    case UserProto::kDirectoryListRequest:
      if (!view.Text(20)) std::abort();
      CheckResolved(view.Text(20));
      break;
    default:
      break;
  }
  return 0;
}
