/*
 * Checks where the process log is opened, what is written at its start and when old content is
 * dropped. Each test works in a temporary folder and passes its own environment to the functions,
 * so the real log folders are not used. The log goes to a shared folder, then to a per-user folder
 * if the shared one cannot be used, and otherwise stays on the console, which shows as a negative
 * descriptor. The longest test sets up such obstacles one by one and uses file identity to find
 * out which place was chosen. Some of them need root and are then reported as skipped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/sorvel-plog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  // Removing the tree deletes links themselves and not what they point to.
  void TearDown() override { fs::remove_all(base_); }

  static Lookup env(std::map<std::string, std::string> vars) {
    return testing::envOf(std::move(vars));
  }
  // Gives an empty string for a file that cannot be opened, so a missing log fails the content
  // checks.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path base_;
  // The read end of a pipe that a case has planted, or -1. The case opens it and the loop closes
  // it.
  int reader_ = -1;
};

// ProgramData goes before TMPDIR, and an empty value counts as unset. With neither, /tmp is used.
// The per-user folder adds the effective user id to the name.
TEST_F(ProcessLog, BaseFolderRule) {
  EXPECT_EQ(processLogDir(env({{"ProgramData", "/pd"}, {"TMPDIR", "/t"}})), "/pd/SorvelDesk");
  EXPECT_EQ(processLogDir(env({{"ProgramData", ""}, {"TMPDIR", "/t"}})), "/t/SorvelDesk");
  EXPECT_EQ(processLogDir(env({})), "/tmp/SorvelDesk");
  EXPECT_EQ(processLogUserDir(env({{"TMPDIR", "/t"}})),
            "/t/SorvelDesk-" + std::to_string(geteuid()));
}

TEST_F(ProcessLog, TruncatesOnlyAboveOneMiB) {
  auto e = env({{"TMPDIR", base_.string()}});
  fs::path dir = base_ / "SorvelDesk";
  fs::create_directories(dir);
  // The limit itself is still allowed: a file of exactly that size is kept, and one byte more
  // empties it.
  for (long size : {kProcessLogLimit, kProcessLogLimit + 1}) {
    fs::path file = dir / "resume.log";
    {
      // Truncates, so the second round does not start with the content of the first.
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
      // The new header contains no "x", so one found here would be old content.
      EXPECT_EQ(content.find('x'), std::string::npos);  // emptied first
    }
  }
}

TEST_F(ProcessLog, HeaderAndPermissions) {
  // Neither folder below the base exists yet, so the parents have to be created too.
  auto e = env({{"ProgramData", (base_ / "deep" / "er").string()}});
  int fd = openProcessLog(e, "elevated.log", "elevated");
  ASSERT_GE(fd, 0);
  close(fd);
  fs::path dir = base_ / "deep" / "er" / "SorvelDesk";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir / "elevated.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content = slurp(dir / "elevated.log");
  // The whole file must match: after one opening it holds an empty line and the header, whose time
  // ends in Z or an offset, and nothing else.
  std::regex header(R"(^\n==== elevated \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) ====\n$)");
  EXPECT_TRUE(std::regex_match(content, header)) << content;
}

TEST_F(ProcessLog, RedirectsBothStreams) {
  auto e = env({{"TMPDIR", base_.string()}});
  // The redirection replaces the standard streams of the process that calls it, so it runs in a
  // child and the test's own output stays where it was.
  pid_t pid = fork();
  if (pid == 0) {
    setupProcessLog(e, "resume.log", "resume");
    // Writes straight to the descriptors, past any stream buffer, so that the order in the file is
    // the order of these calls.
    ssize_t a = write(1, "out line\n", 9);
    ssize_t b = write(2, "err line\n", 9);
    // Leaves at once, without running the exit handlers or flushing the buffers that were copied
    // from the parent. The exit code tells whether both writes were complete.
    _exit(a == 9 && b == 9 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string content = slurp(base_ / "SorvelDesk" / "resume.log");
  EXPECT_NE(content.find("==== resume "), std::string::npos);
  // Both lines are there, one after the other, so neither stream overwrites the other.
  EXPECT_NE(content.find("out line\nerr line\n"), std::string::npos);
}

// Another local user may own the shared folder or plant links, pipes and devices in it. The
// log is then written to the per-user folder beside it, or nowhere, and never through a link:
// the victim file (over 1 MiB, so a truncation would show) and the victim folder keep their
// content and modes.
TEST_F(ProcessLog, PlantedFoldersAndFilesAreRefused) {
  // Where the log ended up. kElsewhere is what the loop reports for a file in neither folder; no
  // case expects it.
  enum Where { kShared, kPerUser, kConsole, kElsewhere };
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<bool(const fs::path& base)> plant;  // false: cannot be set up here
    Where where;
  };
  auto own = [](const fs::path& p, uid_t uid) { return ::chown(p.c_str(), uid, uid) == 0; };
  // Sets the mode in a second step, because the process's umask could remove bits while the folder
  // is created.
  auto folder = [](const fs::path& p, mode_t mode) {
    fs::create_directory(p);
    return ::chmod(p.c_str(), mode) == 0;
  };
  // Only the last part of the path is taken, so that the same folder name can be planted under
  // each case's own base.
  const std::string user = fs::path(processLogUserDir(env({}))).filename().string();
  const Case cases[] = {
      {"missing folder", [](const fs::path&) { return true; }, kShared},
      {"own folder 0700", [&](const fs::path& b) { return folder(b / "SorvelDesk", 0700); },
       kShared},
      {"own folder open to all", [&](const fs::path& b) { return folder(b / "SorvelDesk", 0777); },
       kPerUser},
      {"own folder open to the group",
       [&](const fs::path& b) { return folder(b / "SorvelDesk", 0775); }, kPerUser},
      {"other user's folder",
       [&](const fs::path& b) {
         return folder(b / "SorvelDesk", 0755) && own(b / "SorvelDesk", kOther);
       },
       kPerUser},
      {"other user's folder open to all with planted links",
       [&](const fs::path& b) {
         if (!folder(b / "SorvelDesk", 0777) || !own(b / "SorvelDesk", kOther)) return false;
         fs::create_symlink(b / "victim" / "file", b / "SorvelDesk" / "resume.log");
         return true;
       },
       kPerUser},
      {"folder is a link to the victim's folder",
       [](const fs::path& b) {
         fs::create_directory_symlink(b / "victim", b / "SorvelDesk");
         return true;
       },
       kPerUser},
      {"folder is a regular file",
       [](const fs::path& b) {
         std::ofstream(b / "SorvelDesk") << "x";
         return true;
       },
       kPerUser},
      {"file is a link to the victim's file",
       [&](const fs::path& b) {
         fs::create_directory(b / "SorvelDesk");
         fs::create_symlink(b / "victim" / "file", b / "SorvelDesk" / "resume.log");
         return true;
       },
       kPerUser},
      {"file is a dangling link",
       [&](const fs::path& b) {
         fs::create_directory(b / "SorvelDesk");
         // The target does not exist, so opening the log through this link with permission to
         // create would make a new file in the victim folder. The list of entries at the end would
         // show it.
         fs::create_symlink(b / "victim" / "new", b / "SorvelDesk" / "resume.log");
         return true;
       },
       kPerUser},
      {"file is a pipe without reader",
       [&](const fs::path& b) {
         fs::create_directory(b / "SorvelDesk");
         // Opening a pipe for writing normally waits for a reader, and none ever comes here, so
         // the log must be opened without blocking.
         return ::mkfifo((b / "SorvelDesk" / "resume.log").c_str(), 0666) == 0;
       },
       kPerUser},
      {"file is a pipe with a reader",
       [&](const fs::path& b) {
         fs::create_directory(b / "SorvelDesk");
         fs::path fifo = b / "SorvelDesk" / "resume.log";
         if (::mkfifo(fifo.c_str(), 0666) != 0) return false;
         // Without O_NONBLOCK this would wait for a writer. With a reader present the log's own
         // opening can succeed, so the file type has to be checked afterwards.
         reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         return reader_ >= 0;
       },
       kPerUser},
      {"file is a device",
       [&](const fs::path& b) {
         fs::create_directory(b / "SorvelDesk");
         // Creating a device node needs privileges; without them the case counts as not planted.
         return ::mknod((b / "SorvelDesk" / "resume.log").c_str(), S_IFCHR | 0666, makedev(1, 3)) ==
                0;
       },
       kPerUser},
      {"file of another user",
       [&](const fs::path& b) {
         fs::create_directory(b / "SorvelDesk");
         std::ofstream(b / "SorvelDesk" / "resume.log") << "theirs\n";
         return own(b / "SorvelDesk" / "resume.log", kOther);
       },
       kPerUser},
      {"per-user folder is a link too",
       [&](const fs::path& b) {
         if (!folder(b / "SorvelDesk", 0777) || !own(b / "SorvelDesk", kOther)) return false;
         // With the shared folder belonging to another user and the per-user one being a link, no
         // place is left but the console.
         fs::create_directory_symlink(b / "victim", b / user);
         return true;
       },
       kConsole},
      {"per-user folder of another user",
       [&](const fs::path& b) {
         fs::create_directory_symlink(b / "victim", b / "SorvelDesk");
         return folder(b / user, 0700) && own(b / user, kOther);
       },
       kConsole},
  };
  const std::string victimText(static_cast<size_t>(kProcessLogLimit) + 100, 'v');
  std::vector<std::string> notPlanted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = base_ / "case";
    fs::create_directory(base);
    fs::create_directory(base / "victim");
    ::chmod((base / "victim").c_str(), 0700);
    std::ofstream(base / "victim" / "file", std::ios::binary) << victimText;
    ::chmod((base / "victim" / "file").c_str(), 0640);
    reader_ = -1;
    // A case may fail halfway through its set-up, so what it did create is removed before the next
    // one.
    if (!c.plant(base)) {
      notPlanted.push_back(c.name);
      fs::remove_all(base);
      continue;
    }

    int fd = openProcessLog(env({{"TMPDIR", base.string()}}), "resume.log", "resume");
    Where where = kConsole;
    if (fd >= 0) {
      // Compares device and inode numbers of the open file with those at each path. lstat does not
      // follow links, so a log written through a link would match neither place.
      struct stat got {
      }, shared{}, perUser{};
      ASSERT_EQ(fstat(fd, &got), 0);
      EXPECT_TRUE(S_ISREG(got.st_mode));
      EXPECT_EQ(got.st_mode & 0777, 0600u);
      bool inShared = lstat((base / "SorvelDesk" / "resume.log").c_str(), &shared) == 0 &&
                      shared.st_ino == got.st_ino && shared.st_dev == got.st_dev;
      bool inUser = lstat((base / user / "resume.log").c_str(), &perUser) == 0 &&
                    perUser.st_ino == got.st_ino && perUser.st_dev == got.st_dev;
      where = inShared ? kShared : (inUser ? kPerUser : kElsewhere);
      close(fd);
    }
    EXPECT_EQ(where, c.where);
    if (where == kPerUser) {
      struct stat st {};
      EXPECT_EQ(lstat((base / user).c_str(), &st), 0);
      // The wider mask also covers the set-id and sticky bits, so the mode must be exactly 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_NE(slurp(base / user / "resume.log").find("==== resume "), std::string::npos);
    }
    if (reader_ >= 0) {
      char buf[64];
      // Zero means that no writer is left and a negative result that there is no data; a positive
      // one would be log text.
      EXPECT_LE(read(reader_, buf, sizeof buf), 0);  // nothing was written into the pipe
      close(reader_);
    }

    struct stat vd {
    }, vf{};
    ASSERT_EQ(stat((base / "victim").c_str(), &vd), 0);
    ASSERT_EQ(stat((base / "victim" / "file").c_str(), &vf), 0);
    EXPECT_EQ(vd.st_mode & 07777, 0700u);
    // A log file gets 0600, so if its mode were set through a link, the victim's 0640 would be
    // lost.
    EXPECT_EQ(vf.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(base / "victim" / "file"), victimText);
    std::vector<std::string> victimEntries;
    for (const auto& e : fs::directory_iterator(base / "victim")) {
      victimEntries.push_back(e.path().filename().string());
    }
    // Catches both a file created through the dangling link and a log placed in the folder through
    // a folder link.
    EXPECT_EQ(victimEntries, std::vector<std::string>{"file"});
    fs::remove_all(base);
  }
  // Comes after the loop, so the cases that could be planted have already been checked in full.
  if (!notPlanted.empty()) {
    GTEST_SKIP() << notPlanted.size() << " cases need root to be planted (chown, mknod)";
  }
}

TEST_F(ProcessLog, UnwritableBaseLeavesConsole) {
  // A regular file in place of the base makes it impossible to create folders below it, even for
  // root, whom permission bits would not stop.
  fs::path blocker = base_ / "file";
  std::ofstream(blocker) << "not a folder";
  EXPECT_EQ(openProcessLog(env({{"TMPDIR", blocker.string()}}), "x.log", "x"), -1);
}

}  // namespace
}  // namespace sd
