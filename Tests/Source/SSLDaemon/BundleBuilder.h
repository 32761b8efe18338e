#pragma once
// Builds module bundles (version 2 or 3) for tests: per extension its Info.plist, executable and
// optional signature and ticket records.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace BundleTesting {

struct Kext {
  std::string plist;
  std::string executable;
  std::optional<std::string> signature;
  std::optional<std::string> ticket;
};

inline std::string PlistNamed(const std::string& name, const std::string& bundleId = "com.quorvantine.sensor") {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleIdentifier</key><string>" + bundleId +
         "</string>\n<key>CFBundleName</key><string>" + name + "</string>\n</dict></plist>\n";
}

inline void PutWord(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
  std::memcpy(out.data() + offset, &value, 4);
}

// Header, descriptors, then each extension's plist and executable, then the signature block and the
// ticket block (each present when any extension has a record of that kind).
inline std::vector<std::uint8_t> BuildBundle(std::uint32_t version, const std::vector<Kext>& kexts) {
  const std::size_t headerSize = version == 3 ? 24 : 16;
  std::vector<std::uint8_t> out(headerSize + kexts.size() * 16, 0);
  PutWord(out, 0, version);
  PutWord(out, 4, static_cast<std::uint32_t>(kexts.size()));
  for (std::size_t i = 0; i < kexts.size(); ++i) {
    const std::size_t descriptor = headerSize + i * 16;
    PutWord(out, descriptor, static_cast<std::uint32_t>(out.size()));
    PutWord(out, descriptor + 4, static_cast<std::uint32_t>(kexts[i].plist.size()));
    out.insert(out.end(), kexts[i].plist.begin(), kexts[i].plist.end());
    PutWord(out, descriptor + 8, static_cast<std::uint32_t>(out.size()));
    PutWord(out, descriptor + 12, static_cast<std::uint32_t>(kexts[i].executable.size()));
    out.insert(out.end(), kexts[i].executable.begin(), kexts[i].executable.end());
  }
  auto block = [&](auto member, std::size_t offsetField, std::size_t sizeField) {
    bool any = false;
    for (const Kext& kext : kexts) any = any || (kext.*member).has_value();
    if (!any) return;
    const std::size_t start = out.size();
    for (const Kext& kext : kexts) {
      const std::string record = (kext.*member).value_or("");
      const auto length = static_cast<std::uint32_t>(record.size());
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&length),
                 reinterpret_cast<const std::uint8_t*>(&length) + 4);
      out.insert(out.end(), record.begin(), record.end());
    }
    PutWord(out, offsetField, static_cast<std::uint32_t>(start));
    PutWord(out, sizeField, static_cast<std::uint32_t>(out.size() - start));
  };
  block(&Kext::signature, 8, 12);
  if (version == 3) block(&Kext::ticket, 16, 20);
  return out;
}

}  // namespace BundleTesting
