#include "Source/Core/Tracing/Trace.h"

#include "NtCompat/Status.h"
#include "Platform/UnifiedLog/UnifiedLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename... Args>
std::string Format(std::uint64_t size, const char* format, const Args&... args) {
  std::vector<char> buffer(size + 1, '#');  // one guard byte past the buffer
  const auto captured = QvCaptureTraceArgs(args...);
  QvTraceArgList list = captured.List();
  const std::uint64_t n = QvTracePrintImpl(buffer.data(), size, format, &list);
  EXPECT_EQ(buffer[size], '#') << "wrote past the buffer: " << format;
  if (size == 0) return {};
  EXPECT_EQ(buffer[n], '\0') << format;
  return std::string(buffer.data(), n);
}

template <typename... Args>
std::string Line(const char* format, const Args&... args) {
  return Format(kQvTraceLineSize, format, args...);
}

struct Case {
  const char* what;
  std::string actual;
  std::string expected;
};

TEST(TraceFormatTest, TokensAndEdgeCases) {
  const std::string longText(300, 'a');
  char narrow[] = "counted text";
  STRING ansi{7, sizeof narrow, narrow};
  char16_t wideUnits[] = u"wide";
  UNICODE_STRING unicode{8, 10, wideUnits};
  UNICODE_STRING odd{7, 10, wideUnits};                             // 3.5 units: the half unit is dropped
  UNICODE_STRING nonAscii{2, 4, const_cast<char16_t*>(u"\u0141")};  // U+0141: low byte 0x41
  const GUID guid{0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  const STRING* nullAnsi = nullptr;
  const UNICODE_STRING* nullUnicode = nullptr;
  const char16_t* nullWide = nullptr;
  const GUID* nullGuid = nullptr;
  const char* nullText = nullptr;
  const NTSTATUS failure = QvStatus(0xC000000D);
  const std::string enoent = std::string("ERRNO=2 (") + std::strerror(ENOENT) + ")";

  const Case cases[] = {
      {"plain text", Line("plain"), "plain"},
      {"239-character cut", Line(longText.c_str()), std::string(239, 'a')},
      {"percent", Line("100%% sure"), "100% sure"},
      {"%Z counted 8-bit", Line("[%Z]", &ansi), "[counted]"},
      {"%Z null", Line("[%Z]", nullAnsi), "[(null)]"},
      {"%wZ counted UTF-16", Line("[%wZ]", &unicode), "[wide]"},
      {"%lZ counted UTF-16", Line("[%lZ]", &unicode), "[wide]"},
      {"%wZ odd length", Line("[%wZ]", &odd), "[wid]"},
      {"%wZ low byte", Line("[%wZ]", &nonAscii), "[A]"},
      {"%wZ null", Line("[%wZ]", nullUnicode), "[(null)]"},
      {"%C", Line("%C", U'x'), "x"},
      {"%lc", Line("%lc", 'y'), "y"},
      {"%wc", Line("%wc", u'z'), "z"},
      {"%S", Line("[%S]", u"units"), "[units]"},
      {"%ls", Line("[%ls]", u"units"), "[units]"},
      {"%ws empty", Line("[%ws]", u""), "[]"},
      {"%S null", Line("[%S]", nullWide), "[(null)]"},
      {"%I32x", Line("%I32x", 0xDEADBEEFu), "deadbeef"},
      {"%I32x truncates to 32 bits", Line("%I32x", 0x1DEADBEEFull), "deadbeef"},
      {"%I32d", Line("%I32d", -5), "-5"},
      {"%I64x", Line("%I64x", 0x123456789ABCDEFull), "123456789abcdef"},
      {"%Ix", Line("%Ix", 0xFFFFFFFFFull), "fffffffff"},
      {"%I64u", Line("%I64u", 18446744073709551615ull), "18446744073709551615"},
      {"%i signed 32-bit", Line("%i", -42), "-42"},
      {"%i truncates", Line("%i", 0x1FFFFFFFFll), "-1"},
      {"%!GUID!", Line("%!GUID!", &guid), "{0123abcd-4567-89ef-0123-456789abcdef}"},
      {"%!GUID! null", Line("%!GUID!", nullGuid), "(null)"},
      {"%!STATUS!", Line("%!STATUS!", failure), "STATUS=0xC000000D"},
      {"%!TIMESTAMP!", Line("%!TIMESTAMP!", 0x1D9ABCDEF012345ull), "Time: 1d9abcdef012345"},
      {"%!ERRNO!", Line("%!ERRNO!", ENOENT), enoent},
      {"standard %d with trailing text", Line("%d,ms next", 7), "7,ms next"},
      {"standard width and precision", Line("[%8.3x]", 255u), "[     0ff]"},
      {"standard %lu of 64 bits", Line("%lu", 18446744073709551615ull), "18446744073709551615"},
      {"standard %s", Line("<%s>", "text"), "<text>"},
      {"plain %d %u %x", Line("%d %u %x", -7, 4294967295u, 255u), "-7 4294967295 ff"},
      {"plain %d of 64 bits takes the low 32", Line("%d", 0x1FFFFFFFBll), "-5"},
      {"plain %s", Line("[ %s ]", "abc"), "[ abc ]"},
      {"standard %s null", Line("<%s>", nullText), "<(null)>"},
      {"standard %p", Line("%p", static_cast<const void*>(nullptr)), "(nil)"},
      {"18 characters of format", Line("%0000000000000005d|", 1), "00001|"},
      {"19 characters: cut, no argument taken", Line("%00000000000000005d%d", 1), "%00000000000000005d1"},
      {"%f is not formatted", Line("%f|%d", 3, 4), "%f|4"},
      {"%*d is not formatted", Line("%*d", 3), "%*d"},
      {"%.*s is not formatted", Line("%.*s", "x"), "%.*s"},
      {"%n is not formatted", Line("%n", static_cast<void*>(nullptr)), "%n"},
      {"kind mismatch %Z", Line("%Z", "char text"), "%Z"},
      {"kind mismatch %d of a pointer", Line("%d", "text"), "%d"},
      {"missing argument", Line("%d and %wZ"), "%d and %wZ"},
      {"%I32 at the end", Line("%I32", 1), "%I32"},
      {"%I64 of a non-integer letter", Line("%I64s", 1), "%I64s"},
      {"lone percent at the end", Line("100%"), "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(TraceFormatTest, RoomLimits) {
  // "(null)" needs 8 bytes of room; below that a null argument writes nothing.
  const STRING* nullAnsi = nullptr;
  EXPECT_EQ(Format(10, "ab%Z", nullAnsi), "ab(null)");
  EXPECT_EQ(Format(9, "ab%Z", nullAnsi), "ab");
  // Formatting stops when fewer than two bytes remain; the result is terminated in place.
  EXPECT_EQ(Format(5, "abcdef"), "abcd");
  EXPECT_EQ(Format(6, "a %s", "xyzw"), "a xyz");
  EXPECT_EQ(Format(6, "a %d", -12345), "a -12");
  EXPECT_EQ(Format(5, "%I64x", 0xABCDEFull), "abcd");
  EXPECT_EQ(Format(1, "abc"), "");
  EXPECT_EQ(Format(0, "abc"), "");
  char buffer[4] = "xyz";
  EXPECT_EQ(QvTracePrintImpl(buffer, sizeof buffer, nullptr, nullptr), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

std::uint64_t WritePrefix(char* out, std::uint64_t room, const QvTraceHeaderValues* values) {
  return static_cast<std::uint64_t>(std::snprintf(out, room, "[%d] ", values->component));
}

std::uint64_t WriteOversizedSuffix(char* out, std::uint64_t room, const QvTraceHeaderValues*) {
  return static_cast<std::uint64_t>(std::snprintf(out, room, "<suffix>"));
}

TEST(TraceFormatTest, InjectableClipsEveryPart) {
  const QvTraceHeaderValues values{2, 7, 0, 0, 0};
  char buffer[16];
  QvTraceArgList none{nullptr, 0, 0};
  EXPECT_EQ(QvTracePrintInjectable(&WritePrefix, &WriteOversizedSuffix, buffer, sizeof buffer, "msg", &none, &values),
            15u);
  EXPECT_STREQ(buffer, "[7] msg<suffix>");
  EXPECT_EQ(QvTracePrintInjectable(&WritePrefix, &WriteOversizedSuffix, buffer, 12, "message", &none, &values), 11u);
  EXPECT_STREQ(buffer, "[7] message");
  EXPECT_EQ(QvTracePrintInjectable(nullptr, nullptr, buffer, sizeof buffer, "msg", &none, &values), 3u);
  EXPECT_STREQ(buffer, "msg");
}

class TraceCallTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_TraceLevel = kQvTraceLevelError;
    g_TraceComponent = -1;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : capture_.Entries()) {
      EXPECT_EQ(entry.type, Platform::UnifiedLog::Type::Default);
      EXPECT_EQ(entry.subsystem, "");
      lines.push_back(entry.text);
    }
    return lines;
  }
  Platform::UnifiedLog::Capture capture_;
};

TEST_F(TraceCallTest, LevelAndComponentFilters) {
  EXPECT_EQ(g_TraceLevel.load(), 2u);
  EXPECT_EQ(g_TraceComponent.load(), -1);
  QvTracePrint(2, 8, 0, 0, 0, "error %d", 1);
  QvTracePrint(3, 8, 0, 0, 0, "warning %d", 2);
  g_TraceComponent = 7;
  QvTracePrint(2, 8, 0, 0, 0, "other component");
  QvTracePrint(2, 7, 0, 0, 0, "own component");
  g_TraceLevel = 1;
  QvTracePrint(1, 8, 0, 0, 0, "level 1 passes every component");
  QvTracePrint(2, 8, 0, 0, 0, "above level 1");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"error 1", "own component", "level 1 passes every component"}));
}

TEST_F(TraceCallTest, LineIsCutAt239Characters) {
  const std::string text(500, 'x');
  QV_TRACE(2, 0, "%s", text.c_str());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], std::string(239, 'x'));
}

TEST_F(TraceCallTest, FlushIgnoresNullAndStopsAtLengthOrZero) {
  QvTraceFlushBuffer(nullptr, 10);
  QvTraceFlushBuffer("abcdef", 3);
  QvTraceFlushBuffer("ab\0cd", 5);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"abc", "ab"}));
}

TEST_F(TraceCallTest, LevelNames) {
  const struct {
    const char* name;
    std::uint32_t level;
  } names[] = {{"none", 0},  {"err", 2},   {"warn", 3}, {"info", 4}, {"debug", 5},
               {"DEBUG", 0}, {"error", 0}, {"", 0},     {nullptr, 0}};
  for (const auto& row : names) {
    g_TraceLevel = 9;
    EXPECT_EQ(QvTraceSetLevelFromName(row.name), row.level) << (row.name ? row.name : "(none stored)");
    EXPECT_EQ(g_TraceLevel.load(), row.level);
  }
  g_TraceLevel = 4;
  QvTraceUpdateLogLevel();
  EXPECT_EQ(g_TraceLevel.load(), 0u);
}

}  // namespace
