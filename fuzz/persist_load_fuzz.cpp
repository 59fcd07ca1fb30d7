// The saved-state loader on arbitrary file contents, through the real file in a private
// configuration folder: any unusable file is "no saved state" (never a crash), an accepted
// state has a code, and Save, ConsumeResume and Clear then behave as documented.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/persist.h"
#include "fuzz_check.h"

namespace {

namespace persist = sd::persist;

struct Folder {
  std::string root;
  sd::Lookup env;
  std::string state;
};

const Folder& folder() {
  static const Folder f = [] {
    // A memory file system keeps the durable writes' flushes cheap.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/sd-fuzz-persist-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    Folder out;
    out.root = tmpl;
    std::string config = tmpl + "/config";
    out.env = [config](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_CONFIG_HOME") return config;
      return std::nullopt;
    };
    out.state = config + "/SorvelDesk/session.json";
    std::filesystem::create_directories(config + "/SorvelDesk");
    // The folder goes when the run ends.
    static std::string cleanup = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(cleanup, ec);
    });
    return out;
  }();
  return f;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool sameKept(const persist::SavedState& a, const persist::SavedState& b) {
  return a.code == b.code && a.resume == b.resume && a.windowMs == b.windowMs &&
         a.gateOn == b.gateOn && a.secureDesktopOn == b.secureDesktopOn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Folder& f = folder();
  {
    std::ofstream out(f.state, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto st = persist::Load(f.env, persist::kScopeUser);
  if (!st) {
    SD_CHECK(st.error().sameAs(persist::errNoSavedState()),
             "every unusable file is \"no saved state\"", st.error().message());
    return 0;
  }
  SD_CHECK(!st->code.empty(), "a loaded state has a code");

  // Saved and loaded again: the same values, without the token, in a private file.
  SD_CHECK(persist::Save(f.env, persist::kScopeUser, *st).has_value(), "a loaded state saves");
  SD_CHECK(modeOf(f.state) == 0600, "the state file is private");
  auto again = persist::Load(f.env, persist::kScopeUser);
  SD_CHECK(again.has_value(), "a saved state loads");
  SD_CHECK(sameKept(*st, *again), "a saved state loads with the same values");
  SD_CHECK(again->token.empty(), "the token is never stored");

  // Consuming the resume keeps everything but the resume flag.
  SD_CHECK(persist::ConsumeResume(f.env, persist::kScopeUser).has_value(), "a state is consumed");
  auto consumed = persist::Load(f.env, persist::kScopeUser);
  SD_CHECK(consumed.has_value() && !consumed->resume, "a consumed state has no resume");
  persist::SavedState want = *st;
  want.resume = false;
  SD_CHECK(sameKept(want, *consumed), "consuming changes only the resume flag");

  SD_CHECK(persist::Clear(f.env, persist::kScopeUser).has_value(), "a state is cleared");
  auto none = persist::Load(f.env, persist::kScopeUser);
  SD_CHECK(!none && none.error().sameAs(persist::errNoSavedState()),
           "nothing is loaded after a clear");
  return 0;
}
