/*
 * Stores a session's record as <dir>/<session id>.json. NewFileStore prepares the folder; Put
 * checks the record, writes it to a temporary file beside the target, flushes it, gives it its
 * final name without replacing anything, and flushes the folder. That order matters: the final
 * name appears only after the content was flushed, so an entry is either whole or absent.
 */
#include "notary/keystore.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "base/durable_file.h"

namespace sd::keystore {
namespace {

std::unexpected<Error> sysFail(std::string_view what, int err) {
  return fail(
      Error(fmt::format("keystore: {}: {}", what, std::strerror(err)), Error(std::strerror(err))));
}

}  // namespace

bool validSessionID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string rfc3339NanoLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Before 1970 the remainder is negative. -250000000 ns gives secs 0 and frac -250000000, which
  // becomes secs -1 and frac 750000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns gives "050000000", trimmed to
    // ".05". The trimming stops because frac is not 0.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  // An offset of -12600 seconds is written as "-03:30".
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
}

std::string Record::toJson() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  j["suite_id"] = SuiteID;
  j["transcript_hash"] = base64Encode(TranscriptHash);
  j["key_o"] = base64Encode(KeyO);
  j["key_c"] = base64Encode(KeyC);
  j["org_id"] = OrgID;
  j["operator_pk"] = base64Encode(OperatorPK);
  j["client_pk"] = base64Encode(ClientPK);
  j["retention_until"] = rfc3339NanoLocal(RetentionUntil);
  return j.dump();
}

Result<FileStore> NewFileStore(const std::string& dir) {
  if (dir.empty()) return fail("keystore: dir is required");
  if (auto st = durable::makePrivateDir(dir); !st) {
    return fail(Error::wrap("keystore: create dir", st.error()));
  }
  FileStore fs;
  fs.dir_ = dir;
  return fs;
}

Status FileStore::Put(const Record& r) const {
  if (!validSessionID(r.SessionID)) return fail("keystore: invalid session id");
  if (r.KeyO.size() != 32 || r.KeyC.size() != 32 || r.TranscriptHash.size() != 32) {
    return fail("keystore: keys and transcript hash must be 32 bytes");
  }
  if (r.OperatorPK.size() != 32 || r.ClientPK.size() != 32) {
    return fail("keystore: operator/client public keys must be 32 bytes");
  }
  if (!validSessionID(r.SessionID)) return fail("keystore: invalid session id");
  // The id check admits neither "/" nor ".", so the name cannot lead out of the folder.
  const std::string path = dir_ + "/" + r.SessionID + ".json";
  std::string text = r.toJson();
  auto wipe = [&] { OPENSSL_cleanse(text.data(), text.size()); };

  // An entry is never replaced: the key that sealed a session's chunks must stay.
  struct stat st {};
  // Only an early answer: another Put may still create the entry after this look, and the
  // no-replace rename decides then.
  if (::lstat(path.c_str(), &st) == 0) {
    wipe();
    return fail("keystore: a record for this session already exists");
  }

  std::string tmp = dir_ + "/rec-XXXXXX.tmp";
  // 4 is the length of ".tmp", which mkstemps keeps while it fills in the X's. The file lies in
  // the target's folder because neither rename nor link crosses file systems.
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) {
    wipe();
    return sysFail("temp", errno);
  }
  // `err` receives errno before close and unlink can change it.
  auto abandon = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    wipe();
    return sysFail(what, err);
  };
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  if (!writeAll(fd, text)) return abandon("write", errno);
  wipe();
  if (fsyncRetry(fd) != 0) return abandon("sync", errno);
  // abandon is not used here: it would close the descriptor a second time, and the text is already
  // wiped.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysFail("close", err);
  }
  // Renamed only where no entry exists, so a racing Put of the same session cannot replace
  // the one that won.
  bool linked = false;
  int rc2 = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc2 != 0 && errno == EINVAL) {
    // A file system without the no-replace rename: a hard link is just as atomic and
    // just as unwilling to replace.
    rc2 = ::link(tmp.c_str(), path.c_str());
    linked = true;
  }
  const int err = rc2 != 0 ? errno : 0;
  // After a rename the temporary name is gone; after a link it is a second name of the entry, and
  // after a failure a leftover.
  if (rc2 != 0 || linked) ::unlink(tmp.c_str());
  if (rc2 != 0) {
    if (err == EEXIST) return fail("keystore: a record for this session already exists");
    return sysFail("commit", err);
  }
  // On failure here the entry is already in place, so a repeated Put for this session is refused.
  if (auto s = (syncDir ? syncDir : durable::SyncDir)(dir_); !s) {
    return fail(Error::wrap("keystore: dir sync", s.error()));
  }
  return {};
}

}  // namespace sd::keystore
