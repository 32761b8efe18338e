#include "Platform/DiskArbitration/BlockDevice.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Platform::DiskArbitration {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text, '\0');
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> ReadNumber(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<fs::path> Canonical(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The sysfs path as the kernel names it ("/devices/..."), without the sysfs folder in front.
std::string SysfsName(const fs::path& path, const fs::path& sysRoot) {
  const fs::path relative = path.lexically_relative(sysRoot);
  return relative.empty() || *relative.begin() == ".." ? path.string() : "/" + relative.string();
}

// "\x20" escapes of /dev/disk/by-label names to their bytes.
std::string UnescapeLabel(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned value = 0;
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        std::from_chars(name.data() + i + 2, name.data() + i + 4, value, 16).ptr == name.data() + i + 4) {
      out.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

// The name of the link in `folder` that points at the device `bsdName`.
std::optional<std::string> LinkNameFor(const fs::path& folder, const std::string& bsdName) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(it->path(), linkError);
    if (!linkError && target.filename() == bsdName) return it->path().filename().string();
  }
  return std::nullopt;
}

void SetFlag(Description& d, std::string_view key, const std::optional<std::int64_t>& value, bool invert = false) {
  if (value) d[std::string(key)] = (*value != 0) != invert;
}

}  // namespace

std::optional<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    unsigned value = 0;
    if (std::from_chars(text.data() + i, text.data() + i + 2, value, 16).ptr != text.data() + i + 2)
      return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(value);
    i += 2;
  }
  return bytes;
}

std::optional<BlockDeviceKeys> ReadBlockDevice(std::uint32_t major, std::uint32_t minor, const std::string& sysRoot,
                                               const std::string& devRoot) {
  const fs::path root = Canonical(sysRoot).value_or(fs::path(sysRoot));
  const auto deviceDir = Canonical(root / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)));
  if (!deviceDir) return std::nullopt;
  BlockDeviceKeys keys;
  Description& d = keys.media;
  const std::string bsdName = deviceDir->filename().string();
  d[std::string(Key::kMediaBSDName)] = bsdName;
  d[std::string(Key::kMediaBSDMajor)] = static_cast<std::int64_t>(major);
  d[std::string(Key::kMediaBSDMinor)] = static_cast<std::int64_t>(minor);
  d[std::string(Key::kMediaPath)] = SysfsName(*deviceDir, root);
  std::error_code error;
  const bool partition = fs::exists(*deviceDir / "partition", error);
  const fs::path wholeDir = partition ? deviceDir->parent_path() : *deviceDir;
  d[std::string(Key::kMediaWhole)] = !partition;
  if (auto sectors = ReadNumber(*deviceDir / "size"); sectors && *sectors >= 0 && *sectors <= INT64_MAX / 512) {
    d[std::string(Key::kMediaSize)] = *sectors * 512;
  }
  SetFlag(d, Key::kMediaWritable, ReadNumber(*deviceDir / "ro"), true);
  const auto removable = ReadNumber(wholeDir / "removable");
  SetFlag(d, Key::kMediaRemovable, removable);
  SetFlag(d, Key::kMediaEjectable, removable);
  SetFlag(d, Key::kDeviceInternal, removable, true);
  if (auto blockSize = ReadNumber(wholeDir / "queue/logical_block_size"))
    d[std::string(Key::kMediaBlockSize)] = *blockSize;

  Description whole;
  whole[std::string(Key::kMediaBSDName)] = wholeDir.filename().string();
  if (auto deviceLink = Canonical(wholeDir / "device")) {
    d[std::string(Key::kDevicePath)] = SysfsName(*deviceLink, root);
    if (auto model = ReadAttribute(*deviceLink / "model")) {
      d[std::string(Key::kDeviceModel)] = *model;
      whole[std::string(Key::kMediaName)] = *model;
    }
    if (auto vendor = ReadAttribute(*deviceLink / "vendor")) d[std::string(Key::kDeviceVendor)] = *vendor;
    if (auto revision = ReadAttribute(*deviceLink / "rev")) d[std::string(Key::kDeviceRevision)] = *revision;
    if (auto subsystem = Canonical(*deviceLink / "subsystem")) {
      d[std::string(Key::kDeviceProtocol)] = subsystem->filename().string();
    }
    const fs::path bus = deviceLink->parent_path();
    d[std::string(Key::kBusPath)] = SysfsName(bus, root);
    if (auto busSubsystem = Canonical(bus / "subsystem"))
      d[std::string(Key::kBusName)] = busSubsystem->filename().string();
  }
  keys.wholeDisk = std::move(whole);

  const fs::path diskLinks = fs::path(devRoot) / "disk";
  if (auto uuid = LinkNameFor(diskLinks / "by-uuid", bsdName)) keys.volumeUUID = ParseUuid(*uuid);
  if (auto label = LinkNameFor(diskLinks / "by-label", bsdName)) keys.volumeLabel = UnescapeLabel(*label);
  return keys;
}

}  // namespace Platform::DiskArbitration
