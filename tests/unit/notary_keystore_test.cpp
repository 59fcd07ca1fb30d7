// The key store: private folders, 0600 records written once, durable and never torn.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "notary/keystore.h"

namespace sd::keystore {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new folder, so records and permission changes made by one test cannot
// affect another.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/sorvel-keystore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner access is restored first, since entries cannot be removed from a folder without write
    // permission. The error-code overloads keep a failed cleanup from throwing out of TearDown.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

// Builds the same record for the same arguments, which lets tests recreate the expected file
// content later. The fill byte steps through the fields: 0x10 gives a hash of 0x10, KeyO 0x11,
// KeyC 0x12 and the two public keys 0x13 and 0x14. Swapped fields or mixed records therefore show
// up.
Record sampleRecord(std::string id, uint8_t fill = 0x10) {
  Record r;
  r.SessionID = std::move(id);
  r.TranscriptHash = Bytes(32, fill);
  r.KeyO = Bytes(32, static_cast<uint8_t>(fill + 1));
  r.KeyC = Bytes(32, static_cast<uint8_t>(fill + 2));
  r.OrgID = "org-1";
  r.OperatorPK = Bytes(32, static_cast<uint8_t>(fill + 3));
  r.ClientPK = Bytes(32, static_cast<uint8_t>(fill + 4));
  // The extra 250 microseconds give the time a fraction, which the record test expects to see as
  // .00025 with trailing zeros dropped.
  r.RetentionUntil = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)) +
                     std::chrono::microseconds(250);
  return r;
}

// lstat reports on a link itself and not on its target. The mask also keeps the setuid, setgid and
// sticky bits, so comparing with 0700 shows that those are clear too.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lists whatever is in the folder, including leftover temporary files. Directory order is
// unspecified, so the names are sorted before tests compare them.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened reads as empty text and not as a failure; callers notice through
// their own comparison.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(KeyStoreTest, PutWritesAPrivateRecordOnce) {
  const std::string dir = root_ + "/data/keys";
  auto store = NewFileStore(dir);
  ASSERT_TRUE(store) << store.error().message();
  // Neither folder existed before, so the missing parent must be created with private permissions
  // as well.
  EXPECT_EQ(modeOf(root_ + "/data"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);

  Record r = sampleRecord("sess_A-1");
  ASSERT_TRUE(store->Put(r));
  // Comparing the full listing also shows that no temporary file is left after a successful Put.
  EXPECT_EQ(names(dir), std::vector<std::string>{"sess_A-1.json"});
  EXPECT_EQ(modeOf(dir + "/sess_A-1.json"), 0600u);

  const std::string text = slurp(dir + "/sess_A-1.json");
  // The ordered JSON type keeps members as they stand in the file; the default type would sort
  // them and hide a change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> wantKeys = {"session_id",  "suite_id",  "transcript_hash",
                                             "key_o",       "key_c",     "org_id",
                                             "operator_pk", "client_pk", "retention_until"};
  EXPECT_EQ(keys, wantKeys);
  EXPECT_EQ(j["session_id"], "sess_A-1");
  EXPECT_EQ(j["suite_id"], 1);
  EXPECT_EQ(*base64Decode(j["key_c"].get<std::string>()), r.KeyC);
  EXPECT_EQ(*base64Decode(j["key_o"].get<std::string>()), r.KeyO);
  EXPECT_EQ(*base64Decode(j["transcript_hash"].get<std::string>()), r.TranscriptHash);
  EXPECT_EQ(*base64Decode(j["client_pk"].get<std::string>()), r.ClientPK);
  // The time may end in Z or in a numeric offset, so the check does not depend on the time zone of
  // the machine.
  EXPECT_TRUE(
      std::regex_match(j["retention_until"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.00025(Z|[+-]\d\d:\d\d))")))
      << j["retention_until"];

  // The same session again is refused and the first entry stays as it was.
  Record again = sampleRecord("sess_A-1", 0x70);
  auto st = store->Put(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "keystore: a record for this session already exists");
  EXPECT_EQ(slurp(dir + "/sess_A-1.json"), text);
  EXPECT_EQ(names(dir), std::vector<std::string>{"sess_A-1.json"});
}

TEST_F(KeyStoreTest, RefusesInvalidRecords) {
  auto store = NewFileStore(root_ + "/keys");
  ASSERT_TRUE(store);
  struct Case {
    std::string name;
    std::function<void(Record&)> change;
    std::string want;
  };
  // The session id becomes the file name, as in sess_A-1.json. A slash or dots could lead out of
  // the folder, so the accepted characters are narrow.
  const std::string invalidID = "keystore: invalid session id";
  const Case cases[] = {
      {"empty id", [](Record& r) { r.SessionID = ""; }, invalidID},
      {"81 characters", [](Record& r) { r.SessionID = std::string(81, 'a'); }, invalidID},
      {"slash", [](Record& r) { r.SessionID = "a/b"; }, invalidID},
      {"dot", [](Record& r) { r.SessionID = "a.b"; }, invalidID},
      {"dot dot", [](Record& r) { r.SessionID = ".."; }, invalidID},
      {"non-ASCII letter", [](Record& r) { r.SessionID = "caf\xc3\xa9"; }, invalidID},
      {"space", [](Record& r) { r.SessionID = "a b"; }, invalidID},
      {"short KeyC", [](Record& r) { r.KeyC.pop_back(); },
       "keystore: keys and transcript hash must be 32 bytes"},
      {"long KeyO", [](Record& r) { r.KeyO.push_back(1); },
       "keystore: keys and transcript hash must be 32 bytes"},
      {"no transcript hash", [](Record& r) { r.TranscriptHash.clear(); },
       "keystore: keys and transcript hash must be 32 bytes"},
      {"short operator key", [](Record& r) { r.OperatorPK.resize(31); },
       "keystore: operator/client public keys must be 32 bytes"},
      {"short client key", [](Record& r) { r.ClientPK.clear(); },
       "keystore: operator/client public keys must be 32 bytes"},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid record and changes one field, so the message can be tied to
    // that change.
    Record r = sampleRecord("ok");
    c.change(r);
    auto st = store->Put(r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // Validation has to come before the first write: after all these refusals the folder is still
  // empty.
  EXPECT_TRUE(names(store->dir()).empty());
  // 80 characters is the longest id.
  EXPECT_TRUE(store->Put(sampleRecord(std::string(80, 'Z'))));
}

TEST_F(KeyStoreTest, RefusesFoldersOthersCanWrite) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> make;
    bool ok;
  };
  const Case cases[] = {
      {"group-writable",
       [](const std::string& root) {
         // The mode is set with chmod after mkdir because the umask can remove bits from the mode
         // given to mkdir. With a umask of 022, asking for 0777 would give 0755, which is the
         // accepted case.
         std::string d = root + "/g";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0770);
         return d;
       },
       false},
      {"world-writable",
       [](const std::string& root) {
         std::string d = root + "/w";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
         return d;
       },
       false},
      {"a link to a folder",
       [](const std::string& root) {
         // The target is a private folder that would pass by itself, so the refusal is due to the
         // link.
         std::string d = root + "/real";
         ::mkdir(d.c_str(), 0700);
         std::string l = root + "/link";
         EXPECT_EQ(::symlink(d.c_str(), l.c_str()), 0);
         return l;
       },
       false},
      {"a file",
       [](const std::string& root) {
         std::string f = root + "/file";
         std::ofstream(f) << "x";
         return f;
       },
       false},
      {"existing 0755 folder",
       [](const std::string& root) {
         // Others may list this folder but not write to it. An existing folder is therefore not
         // required to be 0700.
         std::string d = root + "/r";
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0755);
         return d;
       },
       true},
  };
  for (const auto& c : cases) {
    auto store = NewFileStore(c.make(root_));
    EXPECT_EQ(store.has_value(), c.ok) << c.name;
    if (!store) {
      EXPECT_EQ(store.error().message().rfind("keystore: create dir: ", 0), 0u)
          << store.error().message();
    }
  }
  auto empty = NewFileStore("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "keystore: dir is required");
}

TEST_F(KeyStoreTest, FailedFolderFlushIsReportedWithoutKeyBytes) {
  auto store = NewFileStore(root_ + "/keys");
  ASSERT_TRUE(store);
  // The flush step is a replaceable member of the store, so a disk error can be simulated here.
  // Put must pass the failure on with its own prefix, because a record whose folder entry was not
  // flushed may vanish in a crash.
  store->syncDir = [](const std::string&) -> Status { return fail("durable: fsync dir: EIO"); };
  Record r = sampleRecord("s1");
  auto st = store->Put(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "keystore: dir sync: durable: fsync dir: EIO");
  // Keys are searched for in both base64 and hex, since error text may end up in logs.
  for (const auto* key : {&r.KeyO, &r.KeyC}) {
    EXPECT_EQ(st.error().message().find(base64Encode(*key)), std::string::npos);
    EXPECT_EQ(st.error().message().find(hexEncode(*key)), std::string::npos);
  }
  // A read-only folder makes the temporary file fail, and leaves nothing behind.
  auto ro = NewFileStore(root_ + "/ro");
  ASSERT_TRUE(ro);
  // Permission is taken away after the store is opened, so the failure happens inside Put and not
  // while the folder is being checked.
  ASSERT_EQ(::chmod((root_ + "/ro").c_str(), 0500), 0);
  // Root ignores folder permission bits and the write would succeed, so this part is skipped for
  // it.
  if (::geteuid() != 0) {
    auto t = ro->Put(sampleRecord("s2"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message().rfind("keystore: temp: ", 0), 0u) << t.error().message();
  }
}

TEST_F(KeyStoreTest, RacingPutsOfOneSessionLeaveOneWinner) {
  auto store = NewFileStore(root_ + "/keys");
  ASSERT_TRUE(store);
  constexpr int kWriters = 8;
  // Each thread writes its own int. A vector of bool packs neighbours into one word, and writing
  // to it from several threads would be a data race.
  std::vector<int> ok(kWriters, 0);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer has its own fill byte, 0x23 for writer 3 for example, so the file shows whose
      // record was kept.
      ok[w] = store->Put(sampleRecord("race", static_cast<uint8_t>(0x20 + w))) ? 1 : 0;
    });
  }
  for (auto& t : writers) t.join();
  int winners = 0, winner = -1;
  for (int w = 0; w < kWriters; ++w) {
    if (ok[w]) {
      ++winners;
      winner = w;
    }
  }
  ASSERT_EQ(winners, 1);
  // The file must belong to the writer that was told it succeeded. A winner whose content had been
  // replaced by a loser's would pass the count above and fail here.
  EXPECT_EQ(slurp(root_ + "/keys/race.json"),
            sampleRecord("race", static_cast<uint8_t>(0x20 + winner)).toJson());
  // The seven losers must also clean up their temporary files.
  EXPECT_EQ(names(root_ + "/keys"), std::vector<std::string>{"race.json"});
}

// A writer killed at any moment of Put leaves, under each final name, either nothing or the
// complete record; never a torn file. Temporary files may be left (only after a crash).
TEST_F(KeyStoreTest, KilledWriterNeverLeavesATornRecord) {
  const std::string dir = root_ + "/keys";
  auto store = NewFileStore(dir);
  ASSERT_TRUE(store);
  // The fixed seed repeats the same series of delays, though scheduling still makes the exact kill
  // points vary.
  std::mt19937 rng(12345);
  int killedMidway = 0;
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    // The child gets a copy of the open store and writes to the same real folder as the parent's.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Ids carry the round and the index, such as r9-4, so no two writers compete for a name and
      // each file tells which fill byte it was made with.
      for (int i = 0; i < 1000; ++i) {
        (void)store->Put(sampleRecord(fmt::format("r{}-{}", round, i), static_cast<uint8_t>(i)));
      }
      ::_exit(0);
    }
    // Mostly early kills; every tenth writer gets long enough to finish some records.
    const auto limit = round % 10 == 9 ? 30000u : 3000u;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % limit));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child must be gone before the next round starts and before the folder is read. Waiting
    // also collects its exit status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that finished all its records before the signal exits normally and is not counted.
    if (WIFSIGNALED(status)) ++killedMidway;
  }
  // More than 75 of the 150 writers must really have been killed, or the test would say little
  // about crashes.
  EXPECT_GT(killedMidway, kRounds / 2);
  int records = 0;
  for (const auto& name : names(dir)) {
    if (name.starts_with("rec-") && name.ends_with(".tmp")) continue;
    ASSERT_TRUE(name.ends_with(".json")) << name;
    const std::string id = name.substr(0, name.size() - 5);
    // The expected record is rebuilt from the file name. For r9-300.json the id is r9-300 and the
    // index 300, which wraps to a fill byte of 44, just as it did in the writer.
    const int i = std::stoi(id.substr(id.find('-') + 1));
    EXPECT_EQ(slurp(dir + "/" + name), sampleRecord(id, static_cast<uint8_t>(i)).toJson()) << name;
    EXPECT_EQ(modeOf(dir + "/" + name), 0600u);
    ++records;
  }
  // If each writer had died before finishing a record, the loop above would have checked nothing
  // and still passed.
  EXPECT_GT(records, 0);
}

}  // namespace
}  // namespace sd::keystore
