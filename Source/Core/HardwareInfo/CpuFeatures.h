#pragma once
// What the processor tells through CPUID: its vendor, its signature and the product's 64-bit feature
// mask (which CPUID bit lands on which mask bit is one table in CpuFeatures.cpp).

#include <cstdint>

namespace HardwareInfo {

// One CPUID query: EAX, EBX, ECX, EDX of `leaf`/`subleaf` into `registers`.
using CpuidFunction = void (*)(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t registers[4]);

// The processor's own CPUID instruction.
void MachineCpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t registers[4]);

enum CpuVendor : std::int32_t { kCpuVendorIntel = 0, kCpuVendorAmd = 1, kCpuVendorOther = -1 };

struct CpuInfo {
  std::int32_t vendor = kCpuVendorOther;
  std::int32_t signature = -1;  // leaf 1 EAX; -1 when leaf 1 is not available
  std::uint64_t featureMask = 0;
};

// Leaf 0 gives the vendor and the highest standard leaf: leaf 1 when it is at least 1, leaf 7
// (subleaf 0) when it is above 6; leaf 0x80000001 when the highest extended leaf reaches it.
CpuInfo CollectCpuInfo(CpuidFunction cpuid);

// Mask bits the one-byte properties are taken from.
inline constexpr int kMaskSgx = 5;
inline constexpr int kMaskMpx = 6;
inline constexpr int kMaskAvx = 32;
inline constexpr int kMaskHypervisor = 48;
inline constexpr int kMaskVmx = 49;
inline constexpr int kMaskEpt = 54;
inline constexpr int kMaskShadowVmcs = 60;

}  // namespace HardwareInfo
