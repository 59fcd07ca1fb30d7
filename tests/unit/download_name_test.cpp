// Names of files saved from the page: they come from the other party and must stay plain
// names inside the download folder.

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(safeDownloadName(c.in), c.out) << c.in;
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

}  // namespace
}  // namespace sd
