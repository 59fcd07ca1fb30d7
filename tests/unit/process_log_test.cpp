#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "app/process_log.h"
#include "env_lookup.h"

namespace sd {
namespace {

namespace fs = std::filesystem;

class ProcessLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sorvel-plog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }

  static Lookup env(std::map<std::string, std::string> vars) {
    return testing::envOf(std::move(vars));
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path base_;
};

TEST_F(ProcessLog, BaseFolderRule) {
  EXPECT_EQ(processLogDir(env({{"ProgramData", "/pd"}, {"TMPDIR", "/t"}})), "/pd/SorvelDesk");
  EXPECT_EQ(processLogDir(env({{"ProgramData", ""}, {"TMPDIR", "/t"}})), "/t/SorvelDesk");
  EXPECT_EQ(processLogDir(env({})), "/tmp/SorvelDesk");
}

TEST_F(ProcessLog, TruncatesOnlyAboveOneMiB) {
  auto e = env({{"TMPDIR", base_.string()}});
  fs::path dir = base_ / "SorvelDesk";
  fs::create_directories(dir);
  for (long size : {kProcessLogLimit, kProcessLogLimit + 1}) {
    fs::path file = dir / "resume.log";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << std::string(static_cast<size_t>(size), 'x');
    }
    int fd = openProcessLog(e, "resume.log", "resume");
    ASSERT_GE(fd, 0);
    close(fd);
    std::string content = slurp(file);
    if (size == kProcessLogLimit) {
      EXPECT_EQ(content.substr(0, static_cast<size_t>(size)), std::string(size, 'x'));
      EXPECT_GT(content.size(), static_cast<size_t>(size));  // appended
    } else {
      EXPECT_EQ(content.find('x'), std::string::npos);  // emptied first
    }
  }
}

TEST_F(ProcessLog, HeaderAndPermissions) {
  auto e = env({{"ProgramData", (base_ / "deep" / "er").string()}});
  int fd = openProcessLog(e, "elevated.log", "elevated");
  ASSERT_GE(fd, 0);
  close(fd);
  fs::path dir = base_ / "deep" / "er" / "SorvelDesk";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string content = slurp(dir / "elevated.log");
  std::regex header(R"(^\n==== elevated \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) ====\n$)");
  EXPECT_TRUE(std::regex_match(content, header)) << content;
}

TEST_F(ProcessLog, RedirectsBothStreams) {
  auto e = env({{"TMPDIR", base_.string()}});
  pid_t pid = fork();
  if (pid == 0) {
    setupProcessLog(e, "resume.log", "resume");
    ssize_t a = write(1, "out line\n", 9);
    ssize_t b = write(2, "err line\n", 9);
    _exit(a == 9 && b == 9 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string content = slurp(base_ / "SorvelDesk" / "resume.log");
  EXPECT_NE(content.find("==== resume "), std::string::npos);
  EXPECT_NE(content.find("out line\nerr line\n"), std::string::npos);
}

TEST_F(ProcessLog, UnwritableBaseLeavesConsole) {
  fs::path blocker = base_ / "file";
  std::ofstream(blocker) << "not a folder";
  EXPECT_EQ(openProcessLog(env({{"TMPDIR", blocker.string()}}), "x.log", "x"), -1);
}

}  // namespace
}  // namespace sd
