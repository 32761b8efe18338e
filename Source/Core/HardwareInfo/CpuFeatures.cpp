#include "Source/Core/HardwareInfo/CpuFeatures.h"

#include <cpuid.h>

#include <cstring>

namespace HardwareInfo {
namespace {

enum Source : std::uint8_t { kLeaf1Ecx, kLeaf1Edx, kLeaf7Ebx, kLeaf7Ecx, kExtEcx, kExtEdx };

struct FeatureBit {
  std::uint8_t maskBit;
  Source source;
  std::uint8_t registerBit;
};

// Every vendor.
constexpr FeatureBit kFeatures[] = {
    // Leaf 7 EBX: SMEP, SMAP, SGX, MPX, FSGSBASE, TSC adjust, HLE, RTM, BMI1, BMI2, AVX2, AVX-512F, SHA, ADX,
    // processor trace, INVPCID.
    {0, kLeaf7Ebx, 7},
    {1, kLeaf7Ebx, 20},
    {5, kLeaf7Ebx, 2},
    {6, kLeaf7Ebx, 14},
    {12, kLeaf7Ebx, 0},
    {13, kLeaf7Ebx, 1},
    {14, kLeaf7Ebx, 4},
    {15, kLeaf7Ebx, 11},
    {33, kLeaf7Ebx, 3},
    {34, kLeaf7Ebx, 8},
    {35, kLeaf7Ebx, 5},
    {36, kLeaf7Ebx, 16},
    {37, kLeaf7Ebx, 29},
    {39, kLeaf7Ebx, 19},
    {44, kLeaf7Ebx, 25},
    {52, kLeaf7Ebx, 10},
    // Leaf 7 ECX: UMIP, CET shadow stack, PKU, SGX launch control, 57-bit linear addresses.
    {2, kLeaf7Ecx, 2},
    {3, kLeaf7Ecx, 7},
    {4, kLeaf7Ecx, 3},
    {7, kLeaf7Ecx, 30},
    {23, kLeaf7Ecx, 16},
    // Leaf 1 EDX: SEP, APIC (replaced on AMD), MTRR, PAT, PAE, PGE, PSE-36, MMX, SSE, SSE2, debug store.
    {8, kLeaf1Edx, 11},
    {16, kLeaf1Edx, 12},
    {17, kLeaf1Edx, 16},
    {18, kLeaf1Edx, 6},
    {19, kLeaf1Edx, 13},
    {21, kLeaf1Edx, 17},
    {24, kLeaf1Edx, 23},
    {25, kLeaf1Edx, 25},
    {26, kLeaf1Edx, 26},
    {40, kLeaf1Edx, 21},
    // Leaf 1 ECX: x2APIC, TSC deadline, DCA, SSE3, SSSE3, SSE4.1, SSE4.2, FMA, AVX, AES, DTES64, DS-CPL, PDCM,
    // bit 11, hypervisor, VMX, PCID, SMX.
    {10, kLeaf1Ecx, 21},
    {11, kLeaf1Ecx, 24},
    {22, kLeaf1Ecx, 18},
    {27, kLeaf1Ecx, 0},
    {28, kLeaf1Ecx, 9},
    {29, kLeaf1Ecx, 19},
    {30, kLeaf1Ecx, 20},
    {31, kLeaf1Ecx, 12},
    {32, kLeaf1Ecx, 28},
    {38, kLeaf1Ecx, 25},
    {41, kLeaf1Ecx, 2},
    {42, kLeaf1Ecx, 4},
    {43, kLeaf1Ecx, 15},
    {47, kLeaf1Ecx, 11},
    {48, kLeaf1Ecx, 31},
    {49, kLeaf1Ecx, 5},
    {51, kLeaf1Ecx, 17},
    {53, kLeaf1Ecx, 6},
    // Extended EDX: 1 GiB pages.
    {20, kExtEdx, 26},
};

// The APIC bit comes from leaf 1 on Intel and others, from the extended leaf on AMD.
constexpr FeatureBit kApicLeaf1 = {9, kLeaf1Edx, 9};
constexpr FeatureBit kAmdOnly[] = {{9, kExtEdx, 9}, {45, kExtEcx, 10}, {46, kExtEcx, 15}, {50, kExtEcx, 2}};

struct Registers {
  std::uint32_t leaf1Ecx = 0, leaf1Edx = 0, leaf7Ebx = 0, leaf7Ecx = 0, extEcx = 0, extEdx = 0;

  std::uint32_t Of(Source source) const {
    switch (source) {
      case kLeaf1Ecx:
        return leaf1Ecx;
      case kLeaf1Edx:
        return leaf1Edx;
      case kLeaf7Ebx:
        return leaf7Ebx;
      case kLeaf7Ecx:
        return leaf7Ecx;
      case kExtEcx:
        return extEcx;
      case kExtEdx:
        return extEdx;
    }
    return 0;
  }
};

std::uint64_t Apply(std::uint64_t mask, const Registers& registers, const FeatureBit& bit) {
  if ((registers.Of(bit.source) >> bit.registerBit & 1) != 0) mask |= std::uint64_t{1} << bit.maskBit;
  return mask;
}

}  // namespace

void MachineCpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t registers[4]) {
  __cpuid_count(leaf, subleaf, registers[0], registers[1], registers[2], registers[3]);
}

CpuInfo CollectCpuInfo(CpuidFunction cpuid) {
  CpuInfo info;
  std::uint32_t r[4] = {};
  cpuid(0, 0, r);
  const std::uint32_t highest = r[0];
  char vendor[12];
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  if (std::memcmp(vendor, "GenuineIntel", 12) == 0) {
    info.vendor = kCpuVendorIntel;
  } else if (std::memcmp(vendor, "AuthenticAMD", 12) == 0) {
    info.vendor = kCpuVendorAmd;
  }

  Registers registers;
  if (highest >= 1) {
    cpuid(1, 0, r);
    info.signature = static_cast<std::int32_t>(r[0]);
    registers.leaf1Ecx = r[2];
    registers.leaf1Edx = r[3];
  }
  if (highest > 6) {
    cpuid(7, 0, r);
    registers.leaf7Ebx = r[1];
    registers.leaf7Ecx = r[2];
  }
  cpuid(0x80000000, 0, r);
  if (r[0] >= 0x80000001) {
    cpuid(0x80000001, 0, r);
    registers.extEcx = r[2];
    registers.extEdx = r[3];
  }

  std::uint64_t mask = 0;
  for (const FeatureBit& bit : kFeatures) mask = Apply(mask, registers, bit);
  if (info.vendor == kCpuVendorAmd) {
    for (const FeatureBit& bit : kAmdOnly) mask = Apply(mask, registers, bit);
  } else {
    mask = Apply(mask, registers, kApicLeaf1);
  }
  info.featureMask = mask;
  return info;
}

}  // namespace HardwareInfo
