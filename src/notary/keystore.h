#pragma once
// The key store: the derived stream keys of each recorded session, one JSON file per
// session in a private folder, written atomically and durably. An entry is written once:
// a session id that already has an entry is refused (replacing it would lose the key that
// sealed the chunks already recorded). Key bytes never appear in an error text.
//
// Thread contract: a FileStore holds no lock and no state besides its folder; Put may be
// called from any thread. Two Puts of the same session: one wins, the other is refused.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "notary/durable.h"

namespace sd::keystore {

struct Record {
  std::string SessionID;
  uint64_t SuiteID = 1;
  Bytes TranscriptHash;
  Bytes KeyO;
  Bytes KeyC;
  std::string OrgID;
  Bytes OperatorPK;
  Bytes ClientPK;
  std::chrono::system_clock::time_point RetentionUntil;

  // The stored JSON text (byte fields in Base64, the time in RFC 3339 with fractional
  // seconds and the local offset).
  std::string toJson() const;
};

// 1 to 80 characters from A-Z, a-z, 0-9, "-" and "_".
bool validSessionID(std::string_view id);

// RFC 3339 local time with the fraction of the second (trailing zeros dropped).
std::string rfc3339NanoLocal(std::chrono::system_clock::time_point t);

class FileStore {
 public:
  const std::string& dir() const { return dir_; }
  Status Put(const Record& r) const;
  // Test hook: the folder flush after the rename.
  durable::SyncDirFunc syncDir = durable::SyncDir;

 private:
  friend Result<FileStore> NewFileStore(const std::string& dir);
  std::string dir_;
};

// Creates the folder (and missing parents) 0700; refuses a folder that is a link, belongs
// to another user or can be written by others ("keystore: create dir: ...").
Result<FileStore> NewFileStore(const std::string& dir);

}  // namespace sd::keystore
