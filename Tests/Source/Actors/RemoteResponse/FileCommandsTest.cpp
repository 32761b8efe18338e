// The file commands of the remote-response actor: get (code 2) and download-rename (code 5), each
// answered by one final response; get also throws the upload request.

#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "Platform/Root/Root.h"
#include "Source/Actors/LFO/Upload/LFOUploadFile.h"
#include "Source/Events/ObjectLayer/QVPackagedEvent.h"
#include "Tests/Source/Actors/RemoteResponse/ActorFixture.h"
#include "Tests/Source/Core/Files/TempDir.h"
#include "Tests/Support/FuseServer.h"
#include "Tests/Support/HangBound.h"
#include "Tests/Support/InotifyRace.h"
#include "Tests/Support/ProcessManualClock.h"

namespace RemoteResponseTest {
namespace {

namespace fs = std::filesystem;

// The local user who races the daemon: owns the folders a command names, not the system's files.
constexpr int kUser = 65534;

using TestSupport::PinnedToOneCpu;

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class FileCommandsTest : public ActorTest {
 protected:
  void SetUp() override {
    ActorTest::SetUp();
    savedRoot_ = Platform::RootPrefix();
    Platform::SetRootPrefix(root_.path());
    fs::create_directories(Installation());
    fs::create_directories(root_ / "work/sub");
    fs::create_directories(root_ / "target");
    startDirectory_ = fs::current_path();
  }
  void TearDown() override {
    // No command may have moved the daemon's current directory.
    EXPECT_EQ(fs::current_path(), startDirectory_);
    Platform::SetRootPrefix(savedRoot_);
    if (!other_.empty()) fs::remove_all(other_);
    ActorTest::TearDown();
  }
  std::string Installation() const { return root_ / "Library/QV"; }

  // A fresh folder on another file system than the installation's (tmpfs is common for these), removed
  // at the end; empty when there is none.
  std::string OtherFileSystemFolder() {
    struct stat rootInfo {};
    if (stat(Installation().c_str(), &rootInfo) != 0) return {};
    for (const char* candidate : {"/dev/shm", "/run", "/tmp", "/var/tmp"}) {
      struct stat info {};
      if (stat(candidate, &info) != 0 || info.st_dev == rootInfo.st_dev || access(candidate, W_OK) != 0) continue;
      std::string made = std::string(candidate) + "/rtr-move-XXXXXX";
      if (mkdtemp(made.data()) != nullptr) return other_ = made;
    }
    return {};
  }
  // The folders above the ones the user owns are passable to the user.
  void LetTheUserThrough(const std::string& folder) { chmod(folder.c_str(), 0711); }
  static std::string UserFolder(const std::string& path) {
    fs::create_directories(path);
    EXPECT_EQ(chown(path.c_str(), kUser, kUser), 0);
    chmod(path.c_str(), 0755);
    return path;
  }
  // A root-only file (owner root, mode 0600), as the system's secrets are.
  static std::string RootOnlyFile(const std::string& path, const std::string& contents) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    EXPECT_EQ(chown(path.c_str(), 0, 0), 0);
    chmod(path.c_str(), 0600);
    return path;
  }

  // A link made by the local user, owned by the user.
  static void UserLink(const std::string& target, const std::string& link) {
    fs::create_symlink(target, link);
    EXPECT_EQ(lchown(link.c_str(), kUser, kUser), 0);
  }
  // The user's folder `home` holding the user's link "tools" to a root-only folder (0700) that holds
  // the 0600 files "secret" and "bin/name"; and a root's folder (0755) holding root's link "alias" to
  // that same root-only folder.
  struct LinkScene {
    std::string home, system, trusted;
  };
  LinkScene MakeLinkScene() {
    LetTheUserThrough(root_.path());
    LinkScene scene{UserFolder(root_ / "home"), root_ / "system", root_ / "trusted"};
    RootOnlyFile(scene.system + "/secret", "secret");
    RootOnlyFile(scene.system + "/bin/name", "secret");
    chmod(scene.system.c_str(), 0700);
    UserLink(scene.system, scene.home + "/tools");
    fs::create_directories(scene.trusted);
    chmod(scene.trusted.c_str(), 0755);
    fs::create_symlink(scene.system, scene.trusted + "/alias");
    return scene;
  }

  // Sends one request and returns its single, final response.
  Response Only(const RequestSpec& spec) {
    Forget();
    Send(spec);
    const auto responses = Responses();
    EXPECT_EQ(responses.size(), 1u);
    if (responses.empty()) return nullptr;
    EXPECT_EQ(responses[0]->commandSequenceNumber()->value(), 1u);
    EXPECT_EQ(responses[0]->commandSequenceTotal()->value(), 1u);
    return responses[0];
  }
  std::vector<std::shared_ptr<QVEventLfoUploadDataMacV1>> Uploads() {
    std::vector<std::shared_ptr<QVEventLfoUploadDataMacV1>> uploads;
    for (const auto& event : Thrown()) {
      if (auto upload = std::dynamic_pointer_cast<QVEventLfoUploadDataMacV1>(event)) uploads.push_back(upload);
    }
    return uploads;
  }

  TempDir root_;
  std::string savedRoot_;
  fs::path startDirectory_;
  std::string other_;
};

TEST_F(FileCommandsTest, GetNeedsExactlyOneArgument) {
  struct Case {
    std::optional<std::string> args[3];
  };
  const Case cases[] = {{}, {{"a", "b"}}, {{"a", std::nullopt, "c"}}};
  for (const auto& c : cases) {
    auto response =
        Only({.code = 2, .script = "", .args = {c.args[0], c.args[1], c.args[2]}, .directory = root_.path()});
    ASSERT_NE(response, nullptr);
    ASSERT_NE(response->cloudErrorCode(), nullptr);
    EXPECT_EQ(response->cloudErrorCode()->value(), 6u);
    EXPECT_EQ(response->errorText(), "Invalid Command");
    EXPECT_TRUE(Uploads().empty());
  }
  // An absent argument between two present ones is skipped: one argument remains.
  root_.Write("work/f", "x");
  auto response = Only({.code = 2, .script = "", .args = {std::nullopt, "f"}, .directory = root_ / "work"});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->commandStdOut(), root_ / "work/f");
}

TEST_F(FileCommandsTest, GetStandardizesARelativePathAndThrowsOneUploadRequest) {
  const std::string file = root_.Write("work/data.bin", "payload");
  auto response = Only({.code = 2, .script = "", .args = {"./../sub/..//data.bin"}, .directory = root_ / "work/sub"});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->commandStdOut(), file);
  EXPECT_EQ(response->cloudErrorCode(), nullptr);
  EXPECT_FALSE(response->commandStdErr().has_value());
  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]->eventId(), 0x10800374u);
  EXPECT_EQ(uploads[0]->targetFileName(), file);
  EXPECT_EQ(uploads[0]->lfoUploadFlags()->value(), 8u);
  EXPECT_EQ(uploads[0]->attemptNumber()->value(), 1u);
  EXPECT_EQ(uploads[0]->uploadId(), nullptr);
  EXPECT_FALSE(uploads[0]->symmetricKey().has_value());
  EXPECT_FALSE(uploads[0]->initializationVector().has_value());
  EXPECT_FALSE(uploads[0]->sHA256HashData().has_value());
  EXPECT_EQ(uploads[0]->cloudRequestId(), kCloudRequestId);
  // The response comes before the upload request.
  EXPECT_NE(std::dynamic_pointer_cast<QVEventRemoteCommandResponseMacV1>(Thrown().at(Thrown().size() - 2)), nullptr);
}

TEST_F(FileCommandsTest, GetRefusesWhatIsNoRegularFileAndABadWorkingDirectory) {
  const std::string file = root_.Write("work/f", "x");
  fs::create_symlink(file, root_ / "work/link");
  struct Case {
    std::string arg;
    std::string directory;
    std::string stdErr;
  };
  const Case cases[] = {
      {"sub", root_ / "work", "Enter a regular file."},
      {"link", root_ / "work", "Enter a regular file."},
      {"/dev/null", root_ / "work", "Enter a regular file."},
      {"missing", root_ / "work", "Check your filename. Couldn't find '" + (root_ / "work/missing") + "'."},
      // An absolute path still needs an existing working directory.
      {file, root_ / "nowhere", "Invalid current working directory specified."},
      {file, file, "Invalid current working directory specified."},
  };
  for (const auto& c : cases) {
    auto response = Only({.code = 2, .script = "", .args = {c.arg}, .directory = c.directory});
    ASSERT_NE(response, nullptr) << c.arg;
    EXPECT_EQ(response->commandStdErr(), c.stdErr) << c.arg;
    EXPECT_EQ(response->cloudErrorCode(), nullptr) << c.arg;
    EXPECT_FALSE(response->commandStdOut().has_value()) << c.arg;
    EXPECT_TRUE(Uploads().empty()) << c.arg;
  }
}

TEST_F(FileCommandsTest, DownloadRenameMovesTheFileKeepingItsNameWithMode0755) {
  root_.Write("Library/QV/update.pkg", "bytes");
  chmod((Installation() + "/update.pkg").c_str(), 0600);
  auto response = Only({.code = 5, .script = "", .args = {"update.pkg", root_ / "target/"}});
  ASSERT_NE(response, nullptr);
  const std::string target = root_ / "target/update.pkg";
  EXPECT_EQ(response->commandStdOut(), target);
  EXPECT_FALSE(response->commandStdErr().has_value());
  EXPECT_FALSE(fs::exists(Installation() + "/update.pkg"));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // With a third argument the file takes that name.
  root_.Write("Library/QV/a", "a");
  response = Only({.code = 5, .script = "", .args = {"a", root_ / "target", "renamed"}});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->commandStdOut(), root_ / "target/renamed");
}

TEST_F(FileCommandsTest, DownloadRenameOverwritesOnlyWithExactlyTrue) {
  const std::string target = root_.Write("target/f", "old");
  for (const char* word : {"True", "TRUE", "yes", ""}) {
    root_.Write("Library/QV/f", "new");
    auto response = Only({.code = 5, .script = "", .args = {"f", root_ / "target", std::nullopt, word}});
    ASSERT_NE(response, nullptr) << word;
    EXPECT_EQ(response->commandStdErr(), "File exists and overwrite not requested.") << word;
    EXPECT_TRUE(fs::exists(Installation() + "/f"));
  }
  auto response = Only({.code = 5, .script = "", .args = {"f", root_ / "target", std::nullopt}});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->commandStdErr(), "File exists and overwrite not requested.");
  response = Only({.code = 5, .script = "", .args = {"f", root_ / "target", std::nullopt, "true"}});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->commandStdOut(), target);
  std::ifstream in(target);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "new");
}

TEST_F(FileCommandsTest, DownloadRenameTakesOnlyARegularFileInsideTheInstallation) {
  const std::string outside = root_.Write("work/secret", "s");
  fs::create_symlink(outside, Installation() + "/link");
  fs::create_directories(Installation() + "/dir");
  fs::create_directory_symlink(root_ / "work", Installation() + "/dirlink");
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> directory;
    std::string stdErr;  // empty: the Invalid Command error
  };
  const Case cases[] = {
      {std::nullopt, root_ / "target", ""},
      {"f", std::nullopt, ""},
      {"missing", root_ / "target", "Couldn't find 'missing'."},
      {"../../work/secret", root_ / "target", "Couldn't find '../../work/secret'."},
      {"dirlink/secret", root_ / "target", "Couldn't find 'dirlink/secret'."},
      {"link", root_ / "target", "Enter a regular file."},
      {"dir", root_ / "target", "Enter a regular file."},
      {".", root_ / "target", "Couldn't find '.'."},
  };
  for (const auto& c : cases) {
    auto response = Only({.code = 5, .script = "", .args = {c.name, c.directory}});
    ASSERT_NE(response, nullptr) << c.name.value_or("-");
    if (c.stdErr.empty()) {
      ASSERT_NE(response->cloudErrorCode(), nullptr);
      EXPECT_EQ(response->cloudErrorCode()->value(), 6u);
      EXPECT_EQ(response->errorText(), "Invalid Command");
    } else {
      EXPECT_EQ(response->commandStdErr(), c.stdErr) << *c.name;
      EXPECT_EQ(response->cloudErrorCode(), nullptr);
    }
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_empty(root_ / "target"));
}

TEST_F(FileCommandsTest, DownloadRenameReportsAFailedMove) {
  root_.Write("Library/QV/f", "x");
  const std::string target = root_ / "missing-dir/f";
  auto response = Only({.code = 5, .script = "", .args = {"f", root_ / "missing-dir"}});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->commandStdErr().value_or("").rfind("Failed to move 'f' to '" + target + "':\n", 0), 0u);
  EXPECT_TRUE(fs::exists(Installation() + "/f"));
}

TEST_F(FileCommandsTest, AnAnswerLongerThanOneTextIsSplitOverResponsesThatPackage) {
  // The failed move names the request's file and target, each as long as the cloud likes: together
  // more than one text field holds.
  root_.Write("Library/QV/f", "x");
  std::string name;
  for (int i = 0; i < 5000; ++i) name += "./";
  name += "f";
  std::string directory = root_ / "missing";
  for (int i = 0; i < 60; ++i) directory += "/" + std::string(250, 'd');
  Forget();
  Send({.code = 5, .script = "", .args = {name, directory}});
  const auto responses = Responses();
  ASSERT_GE(responses.size(), 2u);
  std::string stdErr;
  for (const auto& response : responses) {
    EXPECT_FALSE(QVPackagedEvent::initWithEvent(response)->data(handle_).empty());
    stdErr += response->commandStdErr().value_or("");
  }
  JoinedOutput(responses);
  EXPECT_EQ(stdErr.rfind("Failed to move '" + name + "' to '" + directory + "/f':\n", 0), 0u);
  EXPECT_TRUE(fs::exists(Installation() + "/f"));
}

TEST_F(FileCommandsTest, DownloadRenameMovesOntoAnotherFileSystemAsARenameWould) {
  const std::string other = OtherFileSystemFolder();
  if (other.empty()) GTEST_SKIP() << "no second writable file system beside " << Installation();

  root_.Write("Library/QV/update.pkg", std::string(200000, 'u'));
  chmod((Installation() + "/update.pkg").c_str(), 0600);
  auto response = Only({.code = 5, .script = "", .args = {"update.pkg", other}});
  ASSERT_NE(response, nullptr);
  const std::string target = other + "/update.pkg";
  EXPECT_EQ(response->commandStdOut(), target);
  EXPECT_FALSE(response->commandStdErr().has_value()) << response->commandStdErr().value_or("");
  EXPECT_FALSE(fs::exists(Installation() + "/update.pkg"));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  std::ifstream in(target);
  const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, std::string(200000, 'u'));
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1) << "no temporary left";

  // Replacing an existing target there, with "true".
  root_.Write("Library/QV/update.pkg", "second");
  response = Only({.code = 5, .script = "", .args = {"update.pkg", other, std::nullopt, "true"}});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->commandStdOut(), target);
  std::ifstream again(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), "second");
  EXPECT_FALSE(fs::exists(Installation() + "/update.pkg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1) << "no temporary left";
}

// The moved file gets its mode through its own descriptor: a link to a root-only file that the target
// folder's owner renames over the file the moment it lands is not followed, whether the file came by a
// rename or, from another file system, by a copy.
TEST_F(FileCommandsTest, DownloadRenameSetsTheModeOfTheMovedFileNotOfALinkRenamedOverIt) {
  LetTheUserThrough(root_.path());
  const std::string secret = RootOnlyFile(root_ / "system/secret", "secret");
  const std::string other = OtherFileSystemFolder();
  if (!other.empty()) LetTheUserThrough(other);
  for (const std::string& base : {root_.path(), other}) {
    if (base.empty()) continue;  // no second file system here: the copy is not raced
    const std::string folder = UserFolder(base + "/target-of-user");
    const std::string prepared = folder + "/prepared";
    fs::create_symlink(secret, prepared);
    root_.Write("Library/QV/update.pkg", "bytes");

    PinnedToOneCpu pin;
    ASSERT_TRUE(pin.pinned());
    TestSupport::InotifyRacer racer({.watched = folder,
                                     .mask = IN_MOVED_TO,
                                     .name = "update.pkg",
                                     .action = [&] { rename(prepared.c_str(), (folder + "/update.pkg").c_str()); },
                                     .uid = kUser,
                                     .gid = kUser});
    ASSERT_TRUE(racer.Armed());
    auto response = Only({.code = 5, .script = "", .args = {"update.pkg", folder}});
    ASSERT_NE(response, nullptr) << base;
    ASSERT_TRUE(racer.Fired()) << base;
    EXPECT_EQ(ModeOf(secret), 0600u) << base;
    EXPECT_EQ(response->commandStdOut(), folder + "/update.pkg") << base;
    chmod(secret.c_str(), 0600);
  }
}

// By a rename or, onto another file system, by a copy, every step after the target folder is opened
// acts in that folder: its owner swapping it for a link to a system folder while the download's file
// is opened puts nothing into the system folder, and an entry made at the target name meanwhile is not
// replaced when no overwrite was asked for.
TEST_F(FileCommandsTest, DownloadRenameActsOnlyInTheFolderItOpened) {
  LetTheUserThrough(root_.path());
  const std::string other = OtherFileSystemFolder();
  if (!other.empty()) LetTheUserThrough(other);
  for (const auto& [base, swapFolder] : {std::pair{root_.path(), true}, std::pair{root_.path(), false},
                                         std::pair{other, true}, std::pair{other, false}}) {
    if (base.empty()) continue;  // no second file system here: the copy is not raced
    const std::string round = base + (swapFolder ? "/swap" : "/entry");
    const std::string home = UserFolder(round + "/home");
    const std::string folder = UserFolder(home + "/target");
    const std::string system = RootOnlyFile(round + "/system/update.pkg", "system");
    root_.Write("Library/QV/update.pkg", "download");

    PinnedToOneCpu pin;
    ASSERT_TRUE(pin.pinned());
    TestSupport::InotifyRacer racer({.watched = Installation(),
                                     .mask = IN_OPEN,
                                     .name = "update.pkg",
                                     .action =
                                         [&] {
                                           if (swapFolder) {
                                             rename(folder.c_str(), (home + "/kept").c_str());
                                             symlink((round + "/system").c_str(), folder.c_str());
                                           } else {
                                             std::ofstream(folder + "/update.pkg") << "user";
                                           }
                                         },
                                     .uid = kUser,
                                     .gid = kUser});
    ASSERT_TRUE(racer.Armed());
    auto response = Only({.code = 5, .script = "", .args = {"update.pkg", folder}});
    ASSERT_NE(response, nullptr) << round;
    ASSERT_TRUE(racer.Fired()) << round;
    EXPECT_EQ(Contents(system), "system") << round;
    EXPECT_EQ(ModeOf(system), 0600u) << round;
    if (swapFolder) {
      EXPECT_EQ(response->commandStdOut(), folder + "/update.pkg") << round;
      EXPECT_EQ(Contents(home + "/kept/update.pkg"), "download");
      EXPECT_EQ(ModeOf(home + "/kept/update.pkg"), 0755u);
      EXPECT_EQ(std::distance(fs::directory_iterator(home + "/kept"), fs::directory_iterator()), 1);
    } else {
      EXPECT_EQ(response->commandStdErr(), "File exists and overwrite not requested.");
      EXPECT_EQ(Contents(folder + "/update.pkg"), "user");
      EXPECT_TRUE(fs::exists(Installation() + "/update.pkg"));
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary left";
    }
  }
}

// Download-rename reaches the target folder and the installation one component at a time: a user's link
// anywhere on the target's path (higher up, or the folder itself) is refused as a link at the folder's own
// name is, whether the move would replace a root-only file or make a new one in a root-only folder, and
// the downloaded file stays where it was; so is an installation reached through a user's link. A link in
// a folder that only root can change is followed, except as the target folder itself.
TEST_F(FileCommandsTest, DownloadRenameReachesItsFoldersThroughNoUsersLink) {
  const LinkScene scene = MakeLinkScene();
  const std::string hop = scene.home + "/hop";
  UserLink(root_.path(), hop);
  fs::create_symlink(root_ / "target", root_ / "linked");
  const auto refused = [](const std::string& target) {
    return "Failed to move 'update.pkg' to '" + target + "':\nToo many levels of symbolic links";
  };
  struct Case {
    const char* what;
    std::string directory;
    std::string name;  // its name there
    std::optional<std::string> overwrite;
    std::string rootPrefix;  // empty: the test's
    std::string stdErr;      // empty: moved there
  };
  const Case cases[] = {
      {"onto a root-only file through the user's link", scene.home + "/tools/bin", "name", "true", "",
       refused(scene.home + "/tools/bin/name")},
      {"a new file in a root-only folder through the user's link", scene.home + "/tools/bin", "new", std::nullopt, "",
       refused(scene.home + "/tools/bin/new")},
      {"the user's link as the folder itself", scene.home + "/tools", "new", "true", "",
       refused(scene.home + "/tools/new")},
      {"root's link as the folder itself", root_ / "linked", "new", std::nullopt, "", refused(root_ / "linked/new")},
      {"from an installation reached through the user's link", root_ / "target", "new", std::nullopt, hop,
       "Couldn't find 'update.pkg'."},
      {"through root's link", scene.trusted + "/alias/bin", "placed", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.Write("Library/QV/update.pkg", "download");
    const std::string target = c.directory + "/" + c.name;
    const std::string before = Contents(target);
    if (!c.rootPrefix.empty()) Platform::SetRootPrefix(c.rootPrefix);
    auto response = Only({.code = 5, .script = "", .args = {"update.pkg", c.directory, c.name, c.overwrite}});
    Platform::SetRootPrefix(root_.path());
    ASSERT_NE(response, nullptr);
    if (c.stdErr.empty()) {
      EXPECT_EQ(response->commandStdOut(), target);
      EXPECT_EQ(Contents(target), "download");
      EXPECT_EQ(ModeOf(target), 0755u);
      EXPECT_FALSE(fs::exists(Installation() + "/update.pkg"));
    } else {
      EXPECT_EQ(response->commandStdErr(), c.stdErr);
      EXPECT_EQ(Contents(Installation() + "/update.pkg"), "download") << "the downloaded file stays";
      EXPECT_EQ(Contents(target), before);
    }
    EXPECT_EQ(ModeOf(scene.system + "/bin/name"), 0600u);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "target"));
}

// The upload sends the file that get checked or nothing: whatever the folder's owner puts at the name
// after the answer (a link to a root-only file, the folder swapped for a link to a system folder holding
// a file of that name, another file) fails the upload's opening with the put request's file-open error.
TEST_F(FileCommandsTest, GetHandsTheUploadOnlyTheFileItChecked) {
  LetTheUserThrough(root_.path());
  struct Case {
    const char* what;
    std::function<void(const std::string& folder, const std::string& system)> swap;
  };
  const Case cases[] = {
      {"unchanged", nullptr},
      {"a link at the name",
       [](const std::string& folder, const std::string& system) {
         fs::remove(folder + "/report.txt");
         fs::create_symlink(system + "/report.txt", folder + "/report.txt");
       }},
      {"the folder swapped for a link",
       [](const std::string& folder, const std::string& system) {
         fs::rename(folder, folder + "-kept");
         fs::create_directory_symlink(system, folder);
       }},
      {"another file renamed over the name",
       [](const std::string& folder, const std::string&) {
         std::ofstream(folder + "/other") << "else";
         fs::rename(folder + "/other", folder + "/report.txt");
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string home = UserFolder(root_ / ("home" + std::to_string(++round)));
    const std::string folder = UserFolder(home + "/d");
    const std::string system = root_ / ("system" + std::to_string(round));
    RootOnlyFile(system + "/report.txt", "secret");
    std::ofstream(folder + "/report.txt") << "mine";

    auto response = Only({.code = 2, .script = "", .args = {"d/report.txt"}, .directory = home});
    ASSERT_NE(response, nullptr) << c.what;
    EXPECT_EQ(response->commandStdOut(), folder + "/report.txt") << c.what;
    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u) << c.what;
    if (c.swap) c.swap(folder, system);

    const auto request = LFO::LFOUploadRequest::init(*uploads[0], {});
    ASSERT_TRUE(request.has_value()) << c.what;
    const auto prepared = LFO::getFileSizeAndHash(*request);
    if (c.swap && prepared.has_value()) {
      ADD_FAILURE() << c.what << ": the upload would send " << prepared->size << " bytes";
    } else if (c.swap) {
      EXPECT_EQ(prepared.error(), LFO::LFOUploadExtendedStatus::putRequestFileOpenError) << c.what;
    } else {
      ASSERT_TRUE(prepared.has_value()) << c.what;
      EXPECT_EQ(prepared->size, 4u);
    }
  }
}

// Get reaches the file and its working directory one component at a time: a user's link higher up is
// refused (no answer with the path, no upload), a link at the name is no regular file as before, and a
// link in a folder that only root can change is followed, the upload then sending the file get checked.
TEST_F(FileCommandsTest, GetReachesTheFileThroughNoUsersLink) {
  const LinkScene scene = MakeLinkScene();
  UserLink(scene.system + "/secret", scene.home + "/peek");
  const std::string notFound = "Check your filename. Couldn't find '" + scene.home + "/tools/secret'.";
  struct Case {
    const char* what;
    std::string arg;
    std::string directory;
    std::string stdErr;  // empty: found, answered with `arg` and uploaded
  };
  const Case cases[] = {
      {"an absolute path through the user's link", scene.home + "/tools/secret", scene.home, notFound},
      {"a relative path through the user's link", "tools/secret", scene.home, notFound},
      {"a working directory through the user's link", "secret", scene.home + "/tools",
       "Invalid current working directory specified."},
      {"the user's link as the name", "peek", scene.home, "Enter a regular file."},
      {"through root's link", scene.trusted + "/alias/secret", scene.home, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = Only({.code = 2, .script = "", .args = {c.arg}, .directory = c.directory});
    ASSERT_NE(response, nullptr);
    const auto uploads = Uploads();
    if (!c.stdErr.empty()) {
      EXPECT_EQ(response->commandStdErr(), c.stdErr);
      EXPECT_FALSE(response->commandStdOut().has_value());
      EXPECT_TRUE(uploads.empty());
      continue;
    }
    EXPECT_EQ(response->commandStdOut(), c.arg);
    ASSERT_EQ(uploads.size(), 1u);
    const auto request = LFO::LFOUploadRequest::init(*uploads[0], {});
    ASSERT_TRUE(request.has_value());
    const auto prepared = LFO::getFileSizeAndHash(*request);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->size, 6u);
  }
}

// The file a get names lies on a file system that stopped answering (a network share whose server went
// away, a FUSE server that holds every request), as does its working directory: the bus thread that
// delivered the command waits for the look at them no longer than the bound, counted on the clock, and
// the get is answered as a file that cannot be found, with no upload.
using FileCommandsConcurrency = FileCommandsTest;
TEST_F(FileCommandsConcurrency, AGetOnAStalledFileSystemIsAnsweredAtTheBound) {
  Platform::ManualClock& clock = Testing::ProcessManualClock();
  Platform::ScopedCurrentClock useClock(clock);
  const std::string silent = root_ / "work/silent";
  fs::create_directories(silent);
  std::future<Response> answered;  // made before the mount, which goes first and frees what waits on it
  TestSupport::FuseServer mount(silent, TestSupport::FuseServer::kNothing);
  ASSERT_TRUE(mount.Mounted());
  const struct {
    const char* what;
    std::string arg;
    std::string directory;
  } cases[] = {
      {"the file", "silent/file", root_ / "work"},
      {"the working directory", "file", silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answered = std::async(std::launch::async,
                          [&] { return Only({.code = 2, .script = "", .args = {c.arg}, .directory = c.directory}); });
    const std::uint64_t waitMs = std::chrono::milliseconds(TestSupport::kHangBound).count();
    ASSERT_TRUE(clock.WaitForDeadlineFor(clock.ContinuousTicks() + RemoteResponseActor::kFileCheckBound, waitMs))
        << "the bus thread waits on the file system";
    clock.Advance(RemoteResponseActor::kFileCheckBound);
    ASSERT_EQ(answered.wait_for(TestSupport::kHangBound), std::future_status::ready);
    const Response response = answered.get();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->commandStdErr(), "Check your filename. Couldn't find '" + silent + "/file'.");
    EXPECT_TRUE(Uploads().empty());
  }
}

// What the upload opens must be what get checked: a get's upload whose check is no longer known (pushed
// out by later gets queued before the upload is handled, or taken already by an earlier request for the
// same file, as when the cloud asks for it again) sends nothing, whatever the folder's owner swapped in
// meanwhile; a further attempt of an upload that took its check keeps it and still sends the file.
TEST_F(FileCommandsTest, GetsUploadSendsNothingWhenItsCheckIsNoLongerKnown) {
  LetTheUserThrough(root_.path());
  const std::string elsewhere = UserFolder(root_ / "elsewhere");
  std::ofstream(elsewhere + "/other.txt") << "other";
  enum class Then { pushedOut, askedAgain, retried };
  const struct {
    const char* what;
    Then then;
  } cases[] = {
      {"later gets pushed the check out", Then::pushedOut},
      {"the cloud asked again with attempt 2", Then::askedAgain},
      {"a retry of the checked upload, with later gets in between", Then::retried},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = UserFolder(root_ / ("again" + std::to_string(++round)));
    const std::string folder = UserFolder(home + "/d");
    const std::string system = root_ / ("again-system" + std::to_string(round));
    RootOnlyFile(system + "/report.txt", "secret");
    std::ofstream(folder + "/report.txt") << "mine";
    auto response = Only({.code = 2, .script = "", .args = {"d/report.txt"}, .directory = home});
    ASSERT_NE(response, nullptr);
    const auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const auto first = LFO::LFOUploadRequest::init(*uploads[0], {});
    ASSERT_TRUE(first.has_value());
    // Later gets, more than are kept, whose uploads the bus has not handed on yet.
    for (std::size_t i = 0; i <= LFO::kMaxCheckedFiles; ++i) {
      ASSERT_NE(Only({.code = 2, .script = "", .args = {elsewhere + "/other.txt"}, .directory = home}), nullptr);
    }

    std::optional<LFO::LFOUploadRequest> upload;
    if (c.then == Then::retried) {
      // The checked upload's first attempt sends the file; its next attempt does so too.
      const auto sent = LFO::getFileSizeAndHash(*first);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->size, 4u);
      upload = first;
      ++upload->attemptNumber;
      const auto again = LFO::getFileSizeAndHash(*upload);
      ASSERT_TRUE(again.has_value()) << "the retry lost the check it took";
      EXPECT_EQ(again->size, 4u);
    } else if (c.then == Then::pushedOut) {
      // The upload of the first get is handled only now.
      upload = LFO::LFOUploadRequest::init(*uploads[0], {});
    } else {
      auto universal = std::make_shared<QVUniversalFields>();
      universal->setCloudRequestId(kCloudRequestId);
      auto resent = QVEventLfoUploadDataMacV1::initWithLfoUploadFlags({
          .lfoUploadFlags = QVUInt32Number::numberWithValue(uploads[0]->lfoUploadFlags()->value()),
          .targetFileName = folder + "/report.txt",
          .attemptNumber = QVUInt16Number::numberWithValue(2),
          .uploadId = nullptr,
          .symmetricKey = std::nullopt,
          .initializationVector = std::nullopt,
          .sHA256HashData = std::nullopt,
          .universalFields = universal,
      });
      ASSERT_NE(resent, nullptr);
      upload = LFO::LFOUploadRequest::init(*resent, {});
    }
    ASSERT_TRUE(upload.has_value());
    fs::rename(folder, folder + "-kept");
    fs::create_directory_symlink(system, folder);
    const auto prepared = LFO::getFileSizeAndHash(*upload);
    if (prepared.has_value()) {
      ADD_FAILURE() << "the upload would send " << prepared->size << " bytes of the root-only file";
    } else {
      EXPECT_EQ(prepared.error(), LFO::LFOUploadExtendedStatus::putRequestFileOpenError);
    }
  }
}

}  // namespace
}  // namespace RemoteResponseTest
