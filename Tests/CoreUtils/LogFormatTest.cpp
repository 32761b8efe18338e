#include "CoreUtils/QVMLogFormat.h"
#include "NtCompat/KernReturn.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Case {
  std::string actual;
  std::string expected;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
  }
}

struct Thing {
  std::string description() const { return "thing"; }
  std::string debugDescription() const { return "<Thing 0x1>"; }
};

class Described : public QVMDescribable {
 public:
  std::string description() const override { return "described"; }
};

// A socket address record in the layout %n reads: length, family, port (big-endian), address.
std::array<std::uint8_t, 28> Inet4Record(std::uint8_t family, std::array<std::uint8_t, 4> address, std::uint16_t port) {
  std::array<std::uint8_t, 28> r{};
  r[0] = 16;
  r[1] = family;
  r[2] = static_cast<std::uint8_t>(port >> 8);
  r[3] = static_cast<std::uint8_t>(port);
  std::memcpy(r.data() + 4, address.data(), 4);
  return r;
}

std::array<std::uint8_t, 28> Inet6Record(std::uint8_t family, std::uint16_t port) {
  std::array<std::uint8_t, 28> r{};
  r[0] = 28;
  r[1] = family;
  r[2] = static_cast<std::uint8_t>(port >> 8);
  r[3] = static_cast<std::uint8_t>(port);
  r[8] = 0xfe;
  r[9] = 0x80;
  r[23] = 0x01;  // fe80::1
  r[4] = 0xAA;   // flow label bytes must not leak into the address
  return r;
}

TEST(LogFormat, StandardConversionsKeepTheirMeaning) {
  const char* nullText = nullptr;
  ExpectCases({
      {QVMFormat("plain text"), "plain text"},
      {QVMFormat("%d|%i|%u", -5, 7, 9u), "-5|7|9"},
      {QVMFormat("[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42), "[   42][42   ][00042][+42][ 42]"},
      {QVMFormat("%x %X %#x %o %#o", 255, 255, 255, 8, 8), "ff FF 0xff 10 010"},
      {QVMFormat("%hhd %hd %d", 511, 98304, std::int64_t{1} << 32), "-1 -32768 0"},
      {QVMFormat("%ld %lld %llu %zu %jd", -3L, -4LL, 18446744073709551615ULL, std::size_t{12}, std::intmax_t{-1}),
       "-3 -4 18446744073709551615 12 -1"},
      {QVMFormat("%lu", std::uint64_t{1} << 40), "1099511627776"},
      {QVMFormat("%c%c", 'o', 'k'), "ok"},
      {QVMFormat("[%s][%8s][%-8s][%.3s]", "abc", "abc", "abc", "abcdef"), "[abc][     abc][abc     ][abc]"},
      {QVMFormat("%s %s", std::string("std"), std::string_view("view")), "std view"},
      {QVMFormat("%s", nullText), "(null)"},
      {QVMFormat("%*d|%-*d|%.*s", 4, 1, 3, 2, 2, "xyz"), "   1|2  |xy"},
      {QVMFormat("%*d", -4, 1), "1   "},
      {QVMFormat("%.2f %e %g", 3.14159, 1000.0, 0.5), "3.14 1.000000e+03 0.5"},
      {QVMFormat("%p", nullptr), "(nil)"},
      {QVMFormat("%p", reinterpret_cast<void*>(0x1234)), "0x1234"},
      {QVMFormat("100%%"), "100%"},
      {QVMFormat("%ls", L"wide"), "wide"},
  });
}

TEST(LogFormat, OwnConversions) {
  const std::uint8_t bytes[] = {0x41, 0x42, 0x00};
  ExpectCases({
      {QVMFormat("%w", static_cast<std::int32_t>(0xC0000022)), "[NTSTATUS=0xC0000022]"},
      {QVMFormat("%w", 0), "[NTSTATUS=0x00000000]"},
      {QVMFormat("%r", 2), "[2: No such file or directory]"},
      {QVMFormat("%r", 9999), "[9999: Unknown error]"},
      {QVMFormat("%m", -67062), "[-67062: The code object is not signed.]"},
      {QVMFormat("%m", 12345), "[12345: Unknown OSStatus]"},
      {QVMFormat("%k", static_cast<std::int32_t>(0xE00002F0)), "[0xE00002F0: (iokit/common) data was not found]"},
      {QVMFormat("%k", 0x1234), "[0x1234: Unknown kern_return_t]"},
      {QVMFormat("%k", KernReturnValue(MACH_RCV_INTERRUPTED)), "[0x10004005: (ipc/rcv) interrupted]"},
      {QVMFormat("%k", KernReturnValue(MACH_RCV_PORT_DIED)), "[0x10004009: (ipc/rcv) port died]"},
      {QVMFormat("%b %b %b", 1, 0, 256), "true false true"},
      {QVMFormat("%#b %#b %#b", 1, 0, 256), "YES NO NO"},
      {QVMFormat("%b", true), "true"},
      {QVMFormat("%@", Thing{}), "thing"},
      {QVMFormat("%#@", Thing{}), "<Thing 0x1>"},
      {QVMFormat("%@", std::make_shared<Described>()), "described"},
      {QVMFormat("%#@", std::make_shared<Described>()), "described"},
      {QVMFormat("%@", std::shared_ptr<Described>()), "(null)"},
      {QVMFormat("%@", std::string("text object")), "text object"},
      {QVMFormat("%+#H", bytes, 3), "0000 41 42 00" + std::string(13 * 3, ' ') + "  |AB." + std::string(13, ' ') + "|"},
      {QVMFormat("%H", bytes, 0), ""},
      {QVMFormat("%H", bytes, -4), ""},
      {QVMFormat("[%H]", static_cast<const void*>(nullptr), 4), "[(null)]"},
  });
}

TEST(LogFormat, HexDumpLinesAndWidths) {
  std::uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  ExpectCases({
      {QVMFormat("%H", bytes, 20), "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n40 41 42 43"},
      {QVMFormat("%+H", bytes, 20), "0000 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n0010 40 41 42 43"},
      {QVMFormat("%4H", bytes, 6), "30 31 32 33\n34 35"},
      {QVMFormat("%#4H", bytes, 6), "30 31 32 33  |0123|\n34 35        |45  |"},
      {QVMFormat("%+#2H", bytes, 3), "0000 30 31  |01|\n0002 32     |2 |"},
      // Widths outside 1..15 keep 16 bytes a line.
      {QVMFormat("%20H", bytes, 17), "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f\n40"},
  });
}

TEST(LogFormat, SocketAddresses) {
  const auto v4 = Inet4Record(2, {10, 0, 0, 1}, 443);
  const auto v6 = Inet6Record(30, 8080);
  const auto v6Linux = Inet6Record(10, 53);
  auto unixRecord = Inet4Record(1, {1, 2, 3, 4}, 1);
  ExpectCases({
      {QVMFormat("%n", v4.data()), "10.0.0.1:443"},
      {QVMFormat("%n", v6.data()), "[fe80::1]:8080"},
      {QVMFormat("%n", v6Linux.data()), "[fe80::1]:53"},
      // l reads IPv4 whatever the family; L and ll read IPv6.
      {QVMFormat("%ln", v6.data()), "170.0.0.0:8080"},
      {QVMFormat("%Ln", v4.data()), "[::]:443"},
      {QVMFormat("%lln", v4.data()), "[::]:443"},
      {QVMFormat("<%n>", unixRecord.data()), "<>"},
      {QVMFormat("Local=%n/%d", static_cast<const void*>(nullptr), 7), "Local=(null)/7"},
  });
}

TEST(LogFormat, PercentNNeverWritesToItsArgument) {
  auto record = Inet4Record(2, {127, 0, 0, 1}, 80);
  const auto before = record;
  int counter = 12345;
  EXPECT_EQ(QVMFormat("%n", record.data()), "127.0.0.1:80");
  EXPECT_EQ(QVMFormat("ab%n", &counter).substr(0, 2), "ab");
  EXPECT_EQ(record, before);
  EXPECT_EQ(counter, 12345);
}

TEST(LogFormat, BadFormatsAndArgumentsAreMarkedNotFatal) {
  ExpectCases({
      {QVMFormat("%d %d", 1), "1 (missing)"},
      {QVMFormat("%s", 5), "(invalid)"},
      {QVMFormat("%d", "text"), "(invalid)"},
      {QVMFormat("%w", 1.5), "(invalid)"},
      {QVMFormat("%H", static_cast<const void*>("ab")), "(missing)"},
      {QVMFormat("%*d", "x", 1), "(missing)"},
      {QVMFormat("%q"), "%q"},
      {QVMFormat("%y and %d", 3), "%y and 3"},
      {QVMFormat("ends with %"), "ends with %"},
      {QVMFormat("ends with %-08l"), "ends with %-08l"},
      {QVMFormat("%d", 1, 2), "1"},
  });
  // Widths and precisions are bounded, whatever an argument asks for.
  EXPECT_EQ(QVMFormat("%*d", 2147483647, 1).size(), 4096u);
  EXPECT_EQ(QVMFormat("%.*f", 2147483647, 1.0).size(), 4098u);
}

}  // namespace
