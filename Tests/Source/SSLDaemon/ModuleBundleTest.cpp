#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Source/SSLDaemon/Kext/KextHandler.h"
#include "Source/SSLDaemon/Protocol/UserProto.h"
#include "Tests/Source/SSLDaemon/BundleBuilder.h"
#include "Tests/Source/SSLDaemon/KextRootFixture.h"
#include "Tests/Support/FifoWait.h"

namespace {

using namespace BundleTesting;

class ModuleBundleTest : public KextRootFixture {
 protected:
  bool Unpack(const std::vector<std::uint8_t>& bundle, std::vector<std::string>* directories) {
    Write("/Library/QV/Test.module", bundle);
    return KextHandler::UnpackModuleFile("/Library/QV/Test.module", directories);
  }
  static NTSTATUS NameOf(const std::string& plist, std::string* name) {
    return KextHandler::GetKextName(reinterpret_cast<const std::uint8_t*>(plist.data()), plist.size(), name);
  }
};

TEST_F(ModuleBundleTest, VersionTwoWithoutSignaturesWritesTheBundleLayout) {
  std::vector<std::string> directories;
  ASSERT_TRUE(Unpack(BuildBundle(2, {{PlistNamed("Sensor"),
                                      "\x7F"
                                      "ELF-bytes",
                                      {},
                                      {}}}),
                     &directories));
  ASSERT_EQ(directories, std::vector<std::string>{"/Library/QV/kexts/Sensor.kext/"});
  const std::string dir = "/Library/QV/kexts/Sensor.kext/";
  EXPECT_EQ(Read(dir + "Contents/Info.plist"), PlistNamed("Sensor"));
  EXPECT_EQ(Read(dir + "Contents/MacOS/Sensor"),
            "\x7F"
            "ELF-bytes");
  EXPECT_EQ(Mode(dir + "Contents/Info.plist"), 0644u);
  EXPECT_EQ(Mode(dir + "Contents/MacOS/Sensor"), 0755u);
  for (const char* sub : {"", "Contents", "Contents/MacOS", "Contents/_CodeSignature"}) {
    EXPECT_EQ(Mode(dir + sub), 0755u) << sub;
  }
  EXPECT_TRUE(std::filesystem::is_empty(Platform::SystemPath(dir + "Contents/_CodeSignature")));
  EXPECT_FALSE(Exists(dir + "Contents/CodeResources"));
}

TEST_F(ModuleBundleTest, VersionThreeWritesSignatureAndTicketOfEachKextByteForByte) {
  const std::string ticketA("ticket\0A\xFF", 9), ticketB = "second-ticket";
  std::vector<std::string> directories;
  ASSERT_TRUE(Unpack(BuildBundle(3, {{PlistNamed("Alpha"), "exe-a", "sig-a", ticketA},
                                     {PlistNamed("Beta"), "exe-b", "sig-bb", ticketB}}),
                     &directories));
  ASSERT_EQ(directories.size(), 2u);
  EXPECT_EQ(Read("/Library/QV/kexts/Alpha.kext/Contents/CodeResources"), ticketA);
  EXPECT_EQ(Read("/Library/QV/kexts/Beta.kext/Contents/CodeResources"), ticketB);
  EXPECT_EQ(Read("/Library/QV/kexts/Alpha.kext/Contents/_CodeSignature/CodeResources"), "sig-a");
  EXPECT_EQ(Read("/Library/QV/kexts/Beta.kext/Contents/_CodeSignature/CodeResources"), "sig-bb");
  EXPECT_EQ(Mode("/Library/QV/kexts/Beta.kext/Contents/CodeResources"), 0644u);
  EXPECT_EQ(Read("/Library/QV/kexts/Beta.kext/Contents/MacOS/Beta"), "exe-b");
}

TEST_F(ModuleBundleTest, AnUnknownVersionIsRefusedWithNothingWritten) {
  auto bundle = BuildBundle(2, {{PlistNamed("Sensor"), "exe", {}, {}}});
  PutWord(bundle, 0, 4);
  std::vector<std::string> directories;
  EXPECT_FALSE(Unpack(bundle, &directories));
  EXPECT_TRUE(HasLog("Unexpected header version: 4"));
  EXPECT_TRUE(directories.empty());
  EXPECT_FALSE(Exists("/Library/QV/kexts"));
}

TEST_F(ModuleBundleTest, TheLastBundleNameCountsAndItsLengthIsBounded) {
  std::string name;
  EXPECT_EQ(NameOf("<key>CFBundleName</key><string>First</string><key>CFBundleName</key><string>Last</string>", &name),
            STATUS_SUCCESS);
  EXPECT_EQ(name, "Last");
  EXPECT_EQ(NameOf(PlistNamed(std::string(254, 'n')), &name), STATUS_SUCCESS);
  EXPECT_EQ(name.size(), 254u);
  EXPECT_EQ(NameOf(PlistNamed(std::string(255, 'n')), &name), UserProto::kStatusDataError);
  EXPECT_TRUE(HasLog("BundleId too long!"));

  struct Case {
    const char* plist;
    const char* log;
  };
  for (const Case& c : {Case{"<key>CFBundleName</key>", "missing CFBundleName key"},  // 23 bytes: too short
                        Case{"<plist><key>Other</key><string>x</string></plist>", "missing CFBundleName key"},
                        Case{"<key>CFBundleName</key><integer>1</integer>", "missing <string> after"},
                        Case{"<key>CFBundleName</key><string>open-ended", "missing </string> after"}}) {
    EXPECT_EQ(NameOf(c.plist, &name), UserProto::kStatusDataError) << c.plist;
    EXPECT_TRUE(HasLog(c.log)) << c.log;
  }
}

TEST_F(ModuleBundleTest, NamesThatWouldLeaveTheKextFolderAreRefused) {
  for (const std::string& bad :
       {std::string("../../evil"), std::string("a/b"), std::string(".hidden"), std::string(".."), std::string("x..y"),
        std::string("tab\there"), std::string("nul\0byte", 8), std::string("del\x7F"), std::string("")}) {
    SCOPED_TRACE(bad);
    std::string name;
    EXPECT_EQ(NameOf(PlistNamed(bad), &name), UserProto::kStatusDataError);
    std::vector<std::string> directories;
    EXPECT_FALSE(Unpack(BuildBundle(2, {{PlistNamed(bad), "exe", {}, {}}}), &directories));
    EXPECT_TRUE(directories.empty());
  }
  EXPECT_FALSE(Exists("/Library/evil.kext"));
  EXPECT_FALSE(Exists("/Library/QV/kexts"));
}

TEST_F(ModuleBundleTest, SizesAndRecordsOutsideTheirBoundsAreRefusedBeforeUse) {
  const auto good = BuildBundle(3, {{PlistNamed("Sensor"), "exe", "sig", "tick"}});
  struct Case {
    const char* name;
    std::size_t field;  // byte offset of the word to change
    std::uint32_t value;
    const char* log;
  };
  const std::size_t descriptor = 24;
  const std::size_t signatureBlock = good.size() - (4 + 4) - (4 + 3);
  for (const Case& c : {Case{"signature block past the end", 12, 0xFFFFFFF0, "Failed to read signature data"},
                        Case{"ticket block past the end", 20, 0x7FFFFFFF, "Failed to read ticket data"},
                        Case{"descriptor count past the end", 4, 0x10000000, "Could not read descriptor"},
                        Case{"plist past the end", descriptor + 4, 0xFFFFFFFF, "Failed to read info plist"},
                        Case{"executable offset past the end", descriptor + 8, 0xFFFFFFF0, "Failed to read kext data"},
                        Case{"signature record past its block", signatureBlock, 4, "Signature record of kext 0"}}) {
    SCOPED_TRACE(c.name);
    auto bundle = good;
    PutWord(bundle, c.field, c.value);
    std::vector<std::string> directories;
    EXPECT_FALSE(Unpack(bundle, &directories));
    EXPECT_TRUE(HasLog(c.log)) << c.log;
    EXPECT_FALSE(Exists("/Library/QV/kexts/Sensor.kext"));
  }
  std::vector<std::string> directories;
  EXPECT_TRUE(Unpack(good, &directories));  // the unchanged bundle is fine
}

TEST_F(ModuleBundleTest, ShortHeadersAndEmptyBundles) {
  std::vector<std::string> directories;
  EXPECT_FALSE(Unpack({2, 0, 0, 0, 1, 0}, &directories));
  EXPECT_TRUE(HasLog("Could not read load header"));
  EXPECT_FALSE(Unpack({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, &directories));
  EXPECT_TRUE(HasLog("Could not read v3 load header"));
  EXPECT_TRUE(Unpack(BuildBundle(2, {}), &directories));
  EXPECT_TRUE(directories.empty());
  EXPECT_FALSE(KextHandler::UnpackModuleFile("/Library/QV/Missing.module", &directories));
  EXPECT_TRUE(HasLog("Could not open module path"));
}

TEST_F(ModuleBundleTest, TwoKextsOfOneNameWriteOneDirectoryTwice) {
  std::vector<std::string> directories;
  ASSERT_TRUE(Unpack(BuildBundle(2, {{PlistNamed("Same"), "first", {}, {}}, {PlistNamed("Same"), "second", {}, {}}}),
                     &directories));
  EXPECT_EQ(directories, (std::vector<std::string>{"/Library/QV/kexts/Same.kext/", "/Library/QV/kexts/Same.kext/"}));
  EXPECT_EQ(Read("/Library/QV/kexts/Same.kext/Contents/MacOS/Same"), "second");
}

TEST_F(ModuleBundleTest, AnOlderCopyOfTheKextIsReplacedWhole) {
  Write("/Library/QV/kexts/Sensor.kext/Contents/stale", "old");
  Write("/Library/QV/kexts/Sensor.kext/Contents/CodeResources", "old ticket");
  std::vector<std::string> directories;
  ASSERT_TRUE(Unpack(BuildBundle(2, {{PlistNamed("Sensor"), "exe", {}, {}}}), &directories));
  EXPECT_FALSE(Exists("/Library/QV/kexts/Sensor.kext/Contents/stale"));
  EXPECT_FALSE(Exists("/Library/QV/kexts/Sensor.kext/Contents/CodeResources"));
}

// A link where the extension's folder or the kexts folder belongs leads outside the kexts folder:
// nothing there is deleted or written. A link in the extension's place is removed itself.
TEST_F(ModuleBundleTest, LinksInPlaceOfTheFoldersLeadNothingOutsideTheKextsFolder) {
  const std::string outside = root_ / "outside";
  const auto bundle = BuildBundle(2, {{PlistNamed("Sensor"), "exe", {}, {}}});
  std::filesystem::create_directories(Platform::SystemPath("/Library/QV/kexts"));

  Write("/outside/keep", "keep");
  std::filesystem::create_symlink(outside, Platform::SystemPath("/Library/QV/kexts/Sensor.kext"));
  std::vector<std::string> directories;
  ASSERT_TRUE(Unpack(bundle, &directories));
  EXPECT_EQ(Read("/outside/keep"), "keep");
  EXPECT_FALSE(Exists("/outside/Contents"));
  EXPECT_FALSE(std::filesystem::is_symlink(Platform::SystemPath("/Library/QV/kexts/Sensor.kext")));
  EXPECT_EQ(Read("/Library/QV/kexts/Sensor.kext/Contents/MacOS/Sensor"), "exe");

  std::filesystem::remove_all(Platform::SystemPath("/Library/QV/kexts"));
  Write("/outside/Sensor.kext/keep", "keep");
  std::filesystem::create_symlink(outside, Platform::SystemPath("/Library/QV/kexts"));
  directories.clear();
  EXPECT_FALSE(Unpack(bundle, &directories));
  EXPECT_TRUE(HasLog("Failed to write kext files"));
  EXPECT_EQ(Read("/outside/Sensor.kext/keep"), "keep");
  EXPECT_FALSE(Exists("/outside/Sensor.kext/Contents"));
}

// A FIFO (or a folder) where the bundle is expected is refused at once instead of waiting for a writer.
TEST_F(ModuleBundleTest, ABundleThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(Platform::SystemPath("/Library/QV/Fifo.module").c_str(), 0600), 0);
  std::filesystem::create_directories(Platform::SystemPath("/Library/QV/Folder.module"));
  for (const char* path : {"/Library/QV/Fifo.module", "/Library/QV/Folder.module"}) {
    SCOPED_TRACE(path);
    auto unpacked = std::async(std::launch::async, [path] {
      std::vector<std::string> directories;
      return KextHandler::UnpackModuleFile(path, &directories);
    });
    ASSERT_TRUE(TestSupport::ReadyWithoutWaitingOnFifo(unpacked, Platform::SystemPath(path)))
        << "the unpack waited for a writer";
    EXPECT_FALSE(unpacked.get());
    EXPECT_TRUE(HasLog("Could not open module path"));
  }
}

// An old copy that rm could not remove holds a FIFO where the property list goes: the unpack is
// refused at once instead of waiting for a reader.
TEST_F(ModuleBundleTest, AFifoLeftWhereAKextFileGoesIsRefusedAtOnce) {
  std::filesystem::remove(Platform::SystemPath("/bin/rm"));  // a link to the real rm: never written through
  Write("/bin/rm", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(Platform::SystemPath("/bin/rm"), std::filesystem::perms::owner_all);
  std::filesystem::create_directories(Platform::SystemPath("/Library/QV/kexts/Sensor.kext/Contents"));
  const std::string fifo = Platform::SystemPath("/Library/QV/kexts/Sensor.kext/Contents/Info.plist");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto unpacked = std::async(std::launch::async, [this] {
    TestSupport::BlockBrokenPipeInThisThread();
    std::vector<std::string> directories;
    return Unpack(BuildBundle(2, {{PlistNamed("Sensor"), "exe", {}, {}}}), &directories);
  });
  ASSERT_TRUE(TestSupport::ReadyWithoutWaitingOnFifo(unpacked, fifo)) << "the unpack waited for a reader";
  EXPECT_FALSE(unpacked.get());
  EXPECT_TRUE(HasLog("Could not open property list file: "));
}

// The daemon killed (-9) while it unpacks leaves a torn extension behind (a cut executable, a missing
// ticket); the restart's unpack of the same bundle puts every file back whole.
TEST_F(ModuleBundleTest, AnUnpackKilledMidWayIsMadeWholeByTheNextOne) {
  std::string executable(32u << 20, '\0');
  for (std::size_t i = 0; i < executable.size(); ++i) executable[i] = static_cast<char>(i * 131 >> 7);
  Write("/Library/QV/Test.module", BuildBundle(3, {{PlistNamed("Sensor"), executable, "signature", "ticket"}}));
  const std::string dir = "/Library/QV/kexts/Sensor.kext/";
  const std::string real = Platform::SystemPath(dir + "Contents/MacOS/Sensor");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::string> directories;
    ::_exit(KextHandler::UnpackModuleFile("/Library/QV/Test.module", &directories) ? 0 : 1);
  }
  // Killed as soon as the executable has begun (bounded: a slow child is killed wherever it is).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline && std::filesystem::file_size(real, error) == 0) {
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  std::vector<std::string> directories;
  ASSERT_TRUE(KextHandler::UnpackModuleFile("/Library/QV/Test.module", &directories));
  EXPECT_EQ(directories, std::vector<std::string>{dir});
  EXPECT_TRUE(Read(dir + "Contents/MacOS/Sensor") == executable) << "the executable is whole";
  EXPECT_EQ(Read(dir + "Contents/Info.plist"), PlistNamed("Sensor"));
  EXPECT_EQ(Read(dir + "Contents/_CodeSignature/CodeResources"), "signature");
  EXPECT_EQ(Read(dir + "Contents/CodeResources"), "ticket");
  EXPECT_EQ(Mode(dir + "Contents/MacOS/Sensor"), 0755u);
}

}  // namespace
