// Names of files saved from the page: they come from the other party and must stay plain
// names inside the download folder that read as what they are. The folder is never one that
// other users can enter.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/download_name.h"

namespace sd {
namespace {

TEST(DownloadName, PeerNamesBecomePlainFileNames) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"..", "received_file"},
      {".", "received_file"},
      {"", "received_file"},
      {"dir/", "received_file"},
      {"a\nb\rc\x01.txt", "abc.txt"},
      {"日本語.txt", "日本語.txt"},
      {"bad\xff.txt", "bad\uFFFD.txt"},
      // Bidirectional controls: "x\u202Efdp.sh" would show as "xhs.pdf".
      {"x\u202Efdp.sh", "xfdp.sh"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
      {"\u2066inv\u2067o\u2068i\u2069ce.exe", "invoice.exe"},
      {"\u200Fright\u200E.txt", "right.txt"},
      // Zero-width and other invisible format characters, C1 controls, separators.
      {"ab\u200Bc\u200D\uFEFF.txt", "abc.txt"},
      {"tab\u0085\u009B.txt", "tab.txt"},
      {"line\u2028para\u2029.txt", "linepara.txt"},
      {"\u202E.bashrc", "bashrc"},  // no hidden file behind a removed character
      {"\u202E\u200B", "received_file"},
      {"x\x7F.txt", "x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeDownloadName(c.in), c.out) << c.in;
}

TEST(DownloadName, LongNamesAreCutBetweenCharactersKeepingTheExtension) {
  const std::string jp = "日";  // three bytes
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {std::string(300, 'a') + ".pdf", std::string(kMaxDownloadName - 4, 'a') + ".pdf"},
      {std::string(300, 'a'), std::string(kMaxDownloadName, 'a')},
      // Every invalid byte grows into a three-byte replacement character.
      {std::string(100, '\xff') + ".txt",
       [] {
         std::string r;
         while (r.size() + 3 <= kMaxDownloadName - 4) r += "\uFFFD";
         return r + ".txt";
       }()},
      {[&] {
         std::string r;
         for (int i = 0; i < 100; ++i) r += jp;
         return r + ".txt";
       }(),
       [&] {
         std::string r;
         while (r.size() + jp.size() <= kMaxDownloadName - 4) r += jp;
         return r + ".txt";
       }()},
      // An "extension" longer than any real one is cut like the rest.
      {"a." + std::string(300, 'b'), "a." + std::string(kMaxDownloadName - 2, 'b')},
  };
  for (const auto& c : cases) {
    std::string got = safeDownloadName(c.in);
    EXPECT_EQ(got, c.out) << c.in.size();
    EXPECT_LE(got.size(), kMaxDownloadName);
    EXPECT_EQ(safeDownloadName(got), got);  // cleaning again changes nothing
  }
  // The numbered names of a taken long name still fit the file system.
  std::string dir = ::testing::TempDir() + "/longnames";
  std::filesystem::create_directories(dir);
  std::string name = safeDownloadName(std::string(300, 'z') + ".bin");
  std::ofstream(dir + "/" + name).put('x');
  std::string next = uniqueDownloadPath(dir, name);
  EXPECT_LE(std::filesystem::path(next).filename().string().size(), 255u);
  std::ofstream(next).put('y');
  EXPECT_TRUE(std::filesystem::exists(next));
  std::filesystem::remove_all(dir);
}

TEST(DownloadName, ExistingFilesAreNeverOverwritten) {
  char tmpl[] = "/tmp/dlnameXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(uniqueDownloadPath(dir, "a.txt"), dir + "/a.txt");
  std::ofstream(dir + "/a.txt") << "x";
  EXPECT_EQ(uniqueDownloadPath(dir, "a.txt"), dir + "/a (1).txt");
  std::ofstream(dir + "/a (1).txt") << "x";
  EXPECT_EQ(uniqueDownloadPath(dir, "a.txt"), dir + "/a (2).txt");
  std::ofstream(dir + "/noext") << "x";
  EXPECT_EQ(uniqueDownloadPath(dir, "noext"), dir + "/noext (1)");
  std::filesystem::remove_all(dir);
}

class DownloadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dlfolderXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A shared temporary folder: everybody may write, as in /tmp.
    tmp_ = root_ + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
    runtime_ = root_ + "/run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    own_ = tmp_ + "/sorveldesk-downloads-" + std::to_string(geteuid());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_, tmp_, runtime_, own_;
};

TEST_F(DownloadFolder, WithoutDownloadsOrHomeAPrivateFolderIsUsed) {
  std::string downloads = root_ + "/Downloads", home = root_ + "/home";
  ASSERT_EQ(mkdir(downloads.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  std::string missing = root_ + "/missing";
  struct Case {
    DownloadPlaces places;
    std::string want;
  };
  std::vector<Case> cases = {
      {{downloads, home, runtime_, tmp_}, downloads},
      {{missing, home, runtime_, tmp_}, home},
      {{"", "", runtime_, tmp_}, runtime_ + "/sorveldesk-downloads"},
      {{missing, missing, "", tmp_}, own_},
      {{"", "", "", tmp_}, own_},  // the same folder again
  };
  for (const auto& c : cases) {
    auto got = downloadFolderIn(c.places);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_NE(*got, tmp_);
    if (c.want != downloads && c.want != home) {
      EXPECT_EQ(modeOf(*got), 0700u) << *got;
    }
  }
}

TEST_F(DownloadFolder, AFolderOthersPreparedIsRefused) {
  // A link planted where the folder would be, pointing into a folder the planter reads.
  std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), own_.c_str()), 0);
  auto viaLink = privateDownloadFolder("", tmp_);
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().message().find("symbolic link"), std::string::npos)
      << viaLink.error().message();
  ASSERT_EQ(unlink(own_.c_str()), 0);

  // A folder others may enter.
  ASSERT_EQ(mkdir(own_.c_str(), 0755), 0);
  auto open = privateDownloadFolder("", tmp_);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("open to others"), std::string::npos)
      << open.error().message();
  ASSERT_EQ(rmdir(own_.c_str()), 0);

  // A plain file.
  std::ofstream(own_) << "x";
  EXPECT_FALSE(privateDownloadFolder("", tmp_));
  ASSERT_EQ(unlink(own_.c_str()), 0);

  // A runtime folder that is not private is not used.
  ASSERT_EQ(chmod(runtime_.c_str(), 0755), 0);
  auto runtime = privateDownloadFolder(runtime_, tmp_);
  ASSERT_FALSE(runtime);
  EXPECT_NE(runtime.error().message().find("XDG_RUNTIME_DIR"), std::string::npos);

  // A folder of another user (only root can make one here).
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(own_.c_str(), 0700), 0);
    ASSERT_EQ(chown(own_.c_str(), 65534, 65534), 0);
    auto foreign = privateDownloadFolder("", tmp_);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("another user"), std::string::npos);
  }
}

TEST_F(DownloadFolder, AHomeOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  std::string home = root_ + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  auto got = downloadFolderIn({"", home, "", tmp_});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, own_);
}

}  // namespace
}  // namespace sd
