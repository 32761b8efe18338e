#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Source/SSLDaemon/Protocol/UserProto.h"

namespace {

std::vector<std::uint8_t> Request(std::uint16_t command, std::vector<std::uint8_t> body, std::uint16_t version = 1) {
  std::vector<std::uint8_t> request(12, 0);
  request.insert(request.end(), body.begin(), body.end());
  const auto length = static_cast<std::uint32_t>(request.size());
  std::memcpy(request.data(), &command, 2);
  std::memcpy(request.data() + 2, &version, 2);
  std::memcpy(request.data() + 4, &length, 4);
  return request;
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words, std::string tail = {}) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&w), reinterpret_cast<const std::uint8_t*>(&w) + 4);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(UserProtoTest, TheCommandTableNamesEveryCodeAndTheRetiredOnes) {
  EXPECT_EQ(std::size(UserProto::proxyCmds), 38u);
  struct Named {
    std::uint16_t code;
    const char* name;
  };
  for (const Named& n : {Named{0xDD01, "DeleteFile"}, Named{0xDD02, "RenameFile"}, Named{0xDD03, "CmdReturn"},
                         Named{0xDD04, "***obsolete***"}, Named{0xDD08, "Mkdir"}, Named{0xDD0E, "UnloadRequest"},
                         Named{0xDD1E, "SetContainmentRulesRequest"}, Named{0xDD1F, "GetContainmentRulesRequest"},
                         Named{0xDD20, "GetContainmentRulesResponse"}, Named{0xDD25, "DirectoryListRequest"},
                         Named{0xDD26, "DirectoryListResponse"}}) {
    EXPECT_EQ(UserProto::ProxyCmdName(n.code), n.name) << std::hex << n.code;
  }
  EXPECT_FALSE(UserProto::ProxyCmdName(0xDD00));
  EXPECT_FALSE(UserProto::ProxyCmdName(0xDD27));
  int retired = 0;
  for (std::uint32_t code = 0xDD01; code <= 0xDD26; ++code) retired += UserProto::RetiredRequestText(code) ? 1 : 0;
  EXPECT_EQ(retired, 7);
  EXPECT_EQ(UserProto::RetiredRequestText(0xDD0C), "Get ID strings requests are no longer supported");
  EXPECT_EQ(UserProto::RetiredRequestText(0xDD21), "PF rule requests are no longer supported");
}

TEST(UserProtoTest, CmdReturnCarriesTheRequestOrTheNoRequestMarks) {
  _USERPROTO_COMMON request{0xDD0F, 2, 12, 0xABCD};
  const CmdReturn withRequest = UserProto::MakeCmdReturn(UserProto::kStatusNotImplemented, &request);
  const std::uint8_t expected[16] = {0x03, 0xDD, 2, 0, 16, 0, 0, 0, 0xCD, 0xAB, 0, 0, 0x02, 0, 0, 0xC0};
  EXPECT_EQ(std::memcmp(&withRequest, expected, 16), 0);
  const CmdReturn without = UserProto::MakeCmdReturn(UserProto::kStatusDataError, nullptr);
  EXPECT_EQ(without.header.version, 1);
  EXPECT_EQ(without.header.requestId, 0xFFFFFFFFu);
  EXPECT_EQ(without.status, 0xC000003Eu);
}

TEST(UserProtoTest, FieldsMustLieWithinTheRequest) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"delete with terminated path", Request(0xDD01, Words({}, std::string("/a\0", 3))), true},
      {"delete without terminator", Request(0xDD01, Words({}, "/a")), false},
      {"delete with no path at all", Request(0xDD01, {}), false},
      {"mkdir with empty path", Request(0xDD08, {0}), true},
      {"rename", Request(0xDD02, Words({2, 0}, std::string("ab\0cd\0", 6))), true},
      {"rename with n past the end", Request(0xDD02, Words({0xFFFFFFF0, 0}, std::string("ab\0cd\0", 6))), false},
      {"rename with n short of the terminator", Request(0xDD02, Words({1, 0}, std::string("ab\0cd\0", 6))), false},
      {"rename without destination terminator", Request(0xDD02, Words({2, 0}, std::string("ab\0cd", 5))), false},
      {"rename with no destination", Request(0xDD02, Words({2, 0}, std::string("ab\0", 3))), false},
      {"lookup name", Request(0xDD04, Words({2}, std::string("host\0", 5))), true},
      {"lookup address without terminator", Request(0xDD06, Words({0}, "10.0.0.1")), false},
      {"rules: none", Request(0xDD1E, Words({0})), true},
      {"rules: one of 104 bytes",
       Request(0xDD1E,
               [] {
                 auto w = Words({1});
                 w.resize(4 + 104);
                 return w;
               }()),
       true},
      {"rules: one byte short",
       Request(0xDD1E,
               [] {
                 auto w = Words({1});
                 w.resize(4 + 103);
                 return w;
               }()),
       false},
      {"rules: count that wraps 32 bits",
       Request(0xDD1E,
               [] {
                 auto w = Words({0x02762763});
                 w.resize(4 + 104);
                 return w;
               }()),
       false},
      {"rules: no count", Request(0xDD1E, {}), false},
      {"directory list", Request(0xDD25, Words({7, 0}, std::string("/d\0", 3))), true},
      {"directory list without path", Request(0xDD25, Words({7, 0})), false},
      {"request without fields", Request(0xDD1F, {}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserProto::CheckRequestFields(c.request), c.accepted ? STATUS_SUCCESS : UserProto::kStatusDataError)
        << c.name;
  }
}

TEST(UserProtoTest, ValidationNamesTheRequestOnlyWhenAHeaderCame) {
  bool withRequest = true;
  const std::vector<std::uint8_t> shortOne(11, 0);
  EXPECT_EQ(UserProto::ValidateRequest(shortOne, &withRequest), UserProto::kStatusDataError);
  EXPECT_FALSE(withRequest);
  auto request = Request(0xDD1F, {});
  EXPECT_EQ(UserProto::ValidateRequest(request, &withRequest), STATUS_SUCCESS);
  EXPECT_TRUE(withRequest);
  request.push_back(0);  // one byte more than the length field says
  EXPECT_EQ(UserProto::ValidateRequest(request, &withRequest), UserProto::kStatusDataError);
  EXPECT_TRUE(withRequest);
  EXPECT_EQ(UserProto::ValidateRequest(Request(0xDD0F, {}, 2), &withRequest), STATUS_SUCCESS);
  EXPECT_EQ(UserProto::ValidateRequest(Request(0xDD0F, {}, 1), &withRequest), UserProto::kStatusDataError);
  EXPECT_EQ(UserProto::ValidateRequest(Request(0xDD1F, {}, 3), &withRequest), UserProto::kStatusDataError);
}

}  // namespace
