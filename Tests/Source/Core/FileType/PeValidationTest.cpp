#include "Source/Core/FileType/PeValidation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Tests/Source/Core/FileType/FileTypeSamples.h"

namespace {

using FileTypeSamples::Bytes;
using FileTypeSamples::Pe;
using FileTypeSamples::PutLe16;
using FileTypeSamples::PutLe32;

NTSTATUS Validate(const Bytes& b, const std::uint8_t** nt) {
  return ValidateImageHeaders(b.data(), static_cast<std::uint32_t>(b.size()), nt);
}

TEST(PeValidation, WellFormedImagesPass) {
  for (bool plus : {false, true}) {
    Pe pe{plus};
    const Bytes b = pe.Build();
    const std::uint8_t* nt = nullptr;
    EXPECT_EQ(Validate(b, &nt), STATUS_SUCCESS) << "plus=" << plus;
    EXPECT_EQ(nt, b.data() + Pe::kNt);
  }
}

TEST(PeValidation, FewerDataDirectoriesNeedFewerBytes) {
  Pe pe;
  Bytes b = pe.Build();
  PutLe32(b, pe.RvaCountOffset(), 0);
  b.resize(Pe::kNt + 0x88);  // enough for the base optional header, not the full one
  const std::uint8_t* nt = nullptr;
  EXPECT_EQ(ValidateNtHeaders(b.data(), static_cast<std::uint32_t>(b.size()), &nt), STATUS_SUCCESS);
  PutLe32(b, pe.RvaCountOffset(), 16);
  EXPECT_EQ(ValidateNtHeaders(b.data(), static_cast<std::uint32_t>(b.size()), &nt), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(nt, nullptr);
}

struct BadCase {
  std::string name;
  std::function<void(const Pe&, Bytes&)> mutate;
  NTSTATUS expected;
};

TEST(PeValidation, EachInvalidHeaderIsRefusedWithItsStatus) {
  const BadCase cases[] = {
      {"shorter than a DOS header", [](const Pe&, Bytes& b) { b.resize(63); }, STATUS_INVALID_IMAGE_FORMAT},
      {"no MZ", [](const Pe&, Bytes& b) { b[1] = 'X'; }, STATUS_INVALID_IMAGE_FORMAT},
      {"e_lfanew above limit", [](const Pe&, Bytes& b) { PutLe32(b, 0x3C, 0x10000000); }, STATUS_INVALID_IMAGE_FORMAT},
      {"NT headers past the end", [](const Pe&, Bytes& b) { PutLe32(b, 0x3C, 0x780); }, STATUS_BUFFER_TOO_SMALL},
      {"bad signature", [](const Pe&, Bytes& b) { b[Pe::kNt + 2] = 1; }, STATUS_INVALID_IMAGE_FORMAT},
      {"unknown optional magic", [](const Pe&, Bytes& b) { PutLe16(b, Pe::kOpt, 0x10C); }, STATUS_INVALID_IMAGE_FORMAT},
      {"data directories cut off", [](const Pe&, Bytes& b) { b.resize(Pe::kNt + 0xF0); }, STATUS_BUFFER_TOO_SMALL},
      {"file alignment 0", [](const Pe&, Bytes& b) { PutLe32(b, Pe::kOpt + 0x24, 0); }, STATUS_INVALID_IMAGE_FORMAT},
      {"small file alignment unlike section alignment", [](const Pe&, Bytes& b) { PutLe32(b, Pe::kOpt + 0x24, 0x100); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"section alignment not a power of two", [](const Pe&, Bytes& b) { PutLe32(b, Pe::kOpt + 0x20, 0x1800); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"section alignment below file alignment",
       [](const Pe&, Bytes& b) {
         PutLe32(b, Pe::kOpt + 0x24, 0x400);
         PutLe32(b, Pe::kOpt + 0x20, 0x200);
       },
       STATUS_INVALID_IMAGE_FORMAT},
      {"file alignment not a power of two", [](const Pe&, Bytes& b) { PutLe32(b, Pe::kOpt + 0x24, 0x600); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"size of image too large", [](const Pe&, Bytes& b) { PutLe32(b, Pe::kOpt + 0x38, 0x77000001); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"no sections", [](const Pe&, Bytes& b) { PutLe16(b, Pe::kNt + 6, 0); }, STATUS_INVALID_IMAGE_FORMAT},
      {"section table cut off", [](const Pe& pe, Bytes& b) { b.resize(pe.Section(1) + 20); }, STATUS_BUFFER_TOO_SMALL},
      {"first section unaligned", [](const Pe& pe, Bytes& b) { pe.SetSection(b, 0, 0x1001, 0x800, 0x400, 0x200); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"gap between sections", [](const Pe& pe, Bytes& b) { pe.SetSection(b, 1, 0x3000, 0x100, 0x600, 0x200); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"raw data past the file", [](const Pe& pe, Bytes& b) { pe.SetSection(b, 1, 0x2000, 0x100, 0x600, 0x400); },
       STATUS_BUFFER_TOO_SMALL},
      {"raw data end overflows", [](const Pe& pe, Bytes& b) { pe.SetSection(b, 1, 0x2000, 0x100, 0xFFFFFF00, 0x200); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"virtual end overflows", [](const Pe& pe, Bytes& b) { pe.SetSection(b, 1, 0x2000, 0xFFFFE001, 0x600, 0x200); },
       STATUS_INVALID_IMAGE_FORMAT},
      {"last section outside the image", [](const Pe&, Bytes& b) { PutLe32(b, Pe::kOpt + 0x38, 0x2000); },
       STATUS_INVALID_IMAGE_FORMAT},
  };
  for (const auto& c : cases) {
    Pe pe;
    Bytes b = pe.Build();
    c.mutate(pe, b);
    const std::uint8_t* nt = reinterpret_cast<const std::uint8_t*>(1);
    EXPECT_EQ(Validate(b, &nt), c.expected) << c.name;
    EXPECT_EQ(nt, nullptr) << c.name;
  }
}

TEST(PeValidation, AlignmentRulesForSmallFileAlignment) {
  Pe pe;
  Bytes b = pe.Build();
  const std::uint8_t* nt = nullptr;
  PutLe32(b, Pe::kOpt + 0x24, 0x100);
  PutLe32(b, Pe::kOpt + 0x20, 0x100);
  EXPECT_EQ(ValidateNtHeaders(b.data(), static_cast<std::uint32_t>(b.size()), &nt), STATUS_SUCCESS);
  PutLe32(b, Pe::kOpt + 0x20, 0x200);
  EXPECT_EQ(ValidateNtHeaders(b.data(), static_cast<std::uint32_t>(b.size()), &nt), STATUS_INVALID_IMAGE_FORMAT);
}

TEST(PeValidation, ArgumentsAreChecked) {
  const Bytes b = Pe{}.Build();
  const std::uint8_t* nt = nullptr;
  EXPECT_EQ(ValidateNtHeaders(b.data(), 0x800, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ValidateNtHeaders(nullptr, 0x800, &nt), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ValidateNtHeaders(reinterpret_cast<const void*>(UINTPTR_MAX), 0x800, &nt), STATUS_INVALID_PARAMETER);
  // NT headers that do not lie in the buffer are refused rather than read.
  EXPECT_EQ(ValidateSectionHeaders(b.data() + 8, 0x40, b.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ValidateSectionHeaders(b.data(), 0x60, b.data() + Pe::kNt), STATUS_BUFFER_TOO_SMALL);
}

TEST(PeValidation, SafeAlignUp) {
  struct Case {
    std::uint32_t value, alignment, result;
    NTSTATUS status;
  } const cases[] = {
      {0x1001, 0x1000, 0x2000, STATUS_SUCCESS},
      {0x1000, 0x1000, 0x1000, STATUS_SUCCESS},
      {0, 0x1000, 0, STATUS_SUCCESS},
      {0xFFFFF000, 0x1000, 0xFFFFF000, STATUS_SUCCESS},
      {0xFFFFF001, 0x1000, 0, STATUS_INTEGER_OVERFLOW},
      {5, 1, 5, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    std::uint32_t result = 0xDEAD;
    EXPECT_EQ(SafeAlignUp(c.value, c.alignment, &result), c.status) << std::hex << c.value;
    EXPECT_EQ(result, c.result) << std::hex << c.value;
  }
  std::uint32_t result = 0;
  EXPECT_EQ(SafeAlignUp(1, 3, &result), STATUS_INVALID_PARAMETER);
}

}  // namespace
