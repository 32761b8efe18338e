#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Source/Core/Channels/ChannelFile.h"
#include "Tests/Source/Core/Channels/ChannelTestSupport.h"
#include "Tests/Support/FifoWait.h"

namespace {

using namespace ChannelTest;
using Vuvazariv::ChannelFile;
using Vuvazariv::ReadChannelFile;
using Vuvazariv::ValidateChannelFile;

TEST(ChannelFileName, AcceptsOnlyThePlainChannelFileForm) {
  Vuvazariv::ChannelFileName parsed{};
  Wide good("C-00000005-00000000-00000012.sys");
  ASSERT_TRUE(Vuvazariv::ParseChannelFileName(good.get(), &parsed));
  EXPECT_EQ(parsed.channel, 5u);
  EXPECT_EQ(parsed.start, 0u);
  EXPECT_EQ(parsed.end, 12u);
  for (const char* bad :
       {"../C-00000005-00000000-00000012.sys", "x/C-00000005-00000000-00000012.sys", "C-00000005-00000000-0000012.sys",
        "C-00000005-00000000-000000012.sys", "c-00000005-00000000-00000012.sys", "C-00000005-00000000-00000012.SYS",
        "C-0000000a-00000000-00000012.sys", "C-00000005/00000000-00000012.sys", "C-00000005-00000000-00000012.sy/",
        "C-../../..-00000000-00000012.sys", ""}) {
    Wide name(bad);
    EXPECT_FALSE(Vuvazariv::ParseChannelFileName(name.get(), &parsed)) << bad;
  }
}

// Tag files whose counts, lengths or slots reach outside the file.
struct Corruption {
  const char* what;
  void (*apply)(Bytes& b, const TagFile& f);
};

TEST(ChannelFileValidation, RefusesWhatDoesNotLieInsideTheFile) {
  const auto build = [] {
    TagFile f(1, 0, 4);
    f.Add({{{7, 0x100000001ull}, Filled(32, 0xAB)}});
    return f;
  };
  const Corruption cases[] = {
      {"tag list count overruns the file", [](Bytes& b, const TagFile& f) { PutLe(b, f.lastList, 2, 4); }},
      {"tag list count near 2^32", [](Bytes& b, const TagFile& f) { PutLe(b, f.lastList, 0xFFFFFFFF, 4); }},
      {"tag values count overruns", [](Bytes& b, const TagFile& f) { PutLe(b, f.lastEntries, 0xFFFF, 2); }},
      {"tag value length overruns", [](Bytes& b, const TagFile& f) { PutLe(b, f.lastItems + 2, 0xFFFF, 2); }},
      {"hash length overruns", [](Bytes& b, const TagFile& f) { PutLe(b, f.lastEntries + 10, 0x4000, 2); }},
      {"hash with a length but no slot target", [](Bytes& b, const TagFile& f) { PutLe(b, f.lastEntries + 12, 0, 4); }},
      {"slot outside the chain holding raw bytes",
       [](Bytes& b, const TagFile& f) {
         // Ending the chain at the first tag value's slot leaves the second one's slot raw.
         PutLe(b, f.lastItems + 8, 0, 4);
       }},
      {"chain link past the end", [](Bytes& b, const TagFile&) { PutLe(b, 32, 0x7FFFFFF0, 4); }},
      {"list target at the very end", [](Bytes& b, const TagFile&) { PutLe(b, 20, b.size() - 4, 4); }},
  };
  for (const Corruption& c : cases) {
    TagFile f = build();
    Bytes b = f.Build();
    c.apply(b, f);
    EXPECT_EQ(ValidateChannelFile(b.data(), b.size()), STATUS_UNSUCCESSFUL) << c.what;
  }
  TagFile f = build();
  Bytes good = f.Build();
  EXPECT_EQ(ValidateChannelFile(good.data(), good.size()), STATUS_SUCCESS);
}

TEST(ChannelFileValidation, ChecksSizeMagicAndVersions) {
  struct Case {
    const char* what;
    Bytes bytes;
    NTSTATUS status;
  };
  Bytes oversized = GenericFile(9, 0, 1);
  oversized.resize(0x500001);
  Bytes shortTag = TagFile(1, 0, 1).Build();
  shortTag.resize(35);
  Bytes nineteen = GenericFile(9, 0, 1);
  nineteen.resize(19);
  Case cases[] = {
      {"19 bytes", nineteen, STATUS_INVALID_PARAMETER},
      {"one byte over 0x500000", oversized, STATUS_INVALID_PARAMETER},
      {"magic 0xAAAAAAAB", Header(9, 2, 0, 1, 0xAAAAAAAB), STATUS_UNSUCCESSFUL},
      {"end below start", GenericFile(9, 5, 4), STATUS_UNSUCCESSFUL},
      {"tag file of 35 bytes", shortTag, STATUS_UNSUCCESSFUL},
      {"generic header alone", Header(9, 2, 0, 0), STATUS_SUCCESS},
      {"tag file without lists", TagFile(1, 0, 1).Build(), STATUS_SUCCESS},
  };
  for (Case& c : cases) EXPECT_EQ(ValidateChannelFile(c.bytes.data(), c.bytes.size()), c.status) << c.what;
}

TEST(ChannelFileValidation, ValidatedListsReadBackInPlace) {
  TagFile f(1, 0, 4);
  f.Add({{{7, 0x100000001ull}, Filled(32, 0xAB)}, {{}, Filled(32, 0xCD)}}).Remove({{{9}, Filled(32, 0xEF)}});
  Bytes b = f.Build();
  ASSERT_EQ(ValidateChannelFile(b.data(), b.size()), STATUS_SUCCESS);
  Vuvazariv::TagList add, remove;
  ASSERT_TRUE(Vuvazariv::GetTagList(b.data(), b.size(), Vuvazariv::kAddListSlot, &add));
  ASSERT_TRUE(Vuvazariv::GetTagList(b.data(), b.size(), Vuvazariv::kRemoveListSlot, &remove));
  ASSERT_EQ(add.Count(), 2u);
  ASSERT_EQ(remove.Count(), 1u);
  const auto first = add.Entry(0);
  ASSERT_EQ(first.tagValues->Count, 2);
  std::uint64_t tag = 0;
  std::memcpy(&tag, first.tagValues->Values[1].Value, 8);
  EXPECT_EQ(tag, 0x100000001ull);
  EXPECT_EQ(Bytes(first.hash.begin(), first.hash.end()), Filled(32, 0xAB));
  EXPECT_EQ(add.Entry(1).tagValues->Count, 0);
  EXPECT_EQ(Bytes(remove.Entry(0).hash.begin(), remove.Entry(0).hash.end()), Filled(32, 0xEF));
}

class ChannelFileRead : public ChannelFixture {};

TEST_F(ChannelFileRead, ChecksSizeBeforeHashAndHashBeforeContents) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool rightHash;
    NTSTATUS status;
  };
  Bytes oversized = GenericFile(9, 0, 1);
  oversized.resize(0x500001);
  Bytes nineteen = GenericFile(9, 0, 1);
  nineteen.resize(19);
  const Case cases[] = {
      {"19 bytes, wrong hash", nineteen, false, STATUS_INVALID_PARAMETER},
      {"0x500001 bytes, wrong hash", oversized, false, STATUS_INVALID_PARAMETER},
      {"wrong hash", GenericFile(9, 0, 1), false, STATUS_QV_HASH_MISMATCH},
      {"right hash, magic 0xAAAAAAAB", Header(9, 2, 0, 1, 0xAAAAAAAB), true, STATUS_UNSUCCESSFUL},
      {"right hash, good file", GenericFile(9, 0, 1, "body"), true, STATUS_SUCCESS},
  };
  const std::string name = FileName(9, 0, 1);
  Wide wide(name);
  for (const Case& c : cases) {
    Place(name, c.bytes);
    const Bytes hash = c.rightHash ? Sha256(c.bytes) : Filled(32, 0);
    ChannelFile file;
    EXPECT_EQ(ReadChannelFile(context_, wide.get(), std::span<const std::uint8_t, 32>(hash.data(), 32), &file),
              c.status)
        << c.what;
    if (c.status == STATUS_SUCCESS) {
      ASSERT_FALSE(file.Empty());
      EXPECT_EQ(file.Size(), c.bytes.size());
      EXPECT_EQ(file.Channel(), 9u);
      EXPECT_EQ(std::memcmp(file.Header(), c.bytes.data(), c.bytes.size()), 0);
    } else {
      EXPECT_TRUE(file.Empty()) << c.what;
    }
  }
}

// A FIFO left where a channel file goes is refused at once, not waited on.
TEST_F(ChannelFileRead, RefusesAFifoWithoutWaiting) {
  const std::string name = FileName(9, 0, 1);
  ASSERT_EQ(::mkfifo(PathOf(name).c_str(), 0644), 0);
  const Bytes hash = Filled(32, 0);
  Wide wide(name);
  std::promise<NTSTATUS> read;
  std::thread reader([&] {
    ChannelFile file;
    read.set_value(ReadChannelFile(context_, wide.get(), std::span<const std::uint8_t, 32>(hash.data(), 32), &file));
  });
  auto status = read.get_future();
  const bool finished = TestSupport::ReadyWithoutWaitingOnFifo(status, PathOf(name));
  reader.join();
  ASSERT_TRUE(finished) << "the read waited on the FIFO";
  EXPECT_FALSE(NT_SUCCESS(status.get()));
}

TEST_F(ChannelFileRead, RefusesNamesOutsideTheBaseDirectoryAndReportsMissingFiles) {
  const Bytes bytes = GenericFile(9, 0, 1);
  const Bytes hash = Sha256(bytes);
  std::filesystem::create_directories(*root_ / "Library/Other");
  std::ofstream(*root_ / "Library/Other/C-00000009-00000000-00000001.sys", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ChannelFile file;
  Wide traversal("../Other/C-00000009-00000000-00000001.sys");
  EXPECT_EQ(ReadChannelFile(context_, traversal.get(), std::span<const std::uint8_t, 32>(hash.data(), 32), &file),
            STATUS_INVALID_PARAMETER);
  Wide missing(FileName(9, 0, 1));
  EXPECT_EQ(ReadChannelFile(context_, missing.get(), std::span<const std::uint8_t, 32>(hash.data(), 32), &file),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
