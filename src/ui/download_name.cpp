/*
 * Reduces a suggested name to a plain file name, and finds the folder and the unused path to save
 * it under. downloadFolder gathers the candidate places from GLib and the environment,
 * downloadFolderIn takes the first that qualifies, and privateDownloadFolder is the last resort,
 * creating a folder and then checking it. uniqueDownloadPath joins its arguments as they are, so
 * the name should already have been through safeDownloadName.
 */
#include "ui/download_name.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log_format.h"

namespace sd {

namespace {

// Characters that change how a name reads without being part of it.
bool invisibleInName(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// stat follows links, so a download folder that is a link to a directory is accepted.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isOwnDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid();
}

// A directory (not a link to one) of this user that nobody else may enter.
Status checkPrivate(const std::string& path) {
  struct stat st {};
  // lstat examines the link itself; stat would report the target and the link test below could not
  // fire.
  if (lstat(path.c_str(), &st) != 0) return fail(path + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail(path + ": is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail(path + ": not a directory");
  if (st.st_uid != geteuid()) return fail(path + ": owned by another user");
  // 077 masks the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and fails.
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format("{}: open to others (mode {:o})", path, st.st_mode & 07777));
  return {};
}

}  // namespace

std::string safeDownloadName(std::string_view suggested) {
  // Both separators count whatever the sender's system: "a/b\c.txt" gives "c.txt", and a name
  // ending in a separator gives an empty one, replaced below.
  auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  // Valid UTF-8 first, so that every character can be looked at.
  gchar* valid = g_utf8_make_valid(suggested.data(), static_cast<gssize>(suggested.size()));
  std::string name;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    // Dropped before the leading dots are stripped, so a dot hidden behind a zero-width character
    // is caught too.
    if (invisibleInName(c)) continue;
    const gchar* next = g_utf8_next_char(p);
    name.append(p, static_cast<size_t>(next - p));
  }
  g_free(valid);
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) name = "received_file";
  if (name.size() > kMaxDownloadName) {
    // Too long for the file system: the start of the name is cut, its extension kept.
    auto dot = name.rfind('.');
    // An ending over kMaxExtension bytes is treated as part of the stem. For a 300-byte name
    // ending in ".pdf", ext takes 4 bytes and the stem is cut to at most 236, 240 in total.
    std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtension
                          ? name.substr(dot)
                          : std::string();
    std::string_view stem(name.data(), name.size() - ext.size());
    name = std::string(utf8Prefix(stem, kMaxDownloadName - ext.size())) + ext;
  }
  return name;
}

std::string uniqueDownloadPath(const std::string& dir, const std::string& name) {
  auto exists = [](const std::string& p) {
    struct stat st {};
    // lstat also sees a dangling link, so such a name counts as taken.
    return lstat(p.c_str(), &st) == 0;
  };
  std::string path = dir + "/" + name;
  if (!exists(path)) return path;
  auto dot = name.rfind('.');
  // The last dot splits the name: "a.tar.gz" becomes "a.tar (1).gz". A name whose only dot comes
  // first is all stem.
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    path = fmt::format("{}/{} ({}){}", dir, stem, n, ext);
    if (!exists(path)) return path;
  }
}

Result<std::string> privateDownloadFolder(const std::string& runtimeDir,
                                          const std::string& tmpDir) {
  std::string dir;
  if (!runtimeDir.empty()) {
    // A runtime folder that is set but fails the check is an error; the temporary folder is not
    // tried instead.
    if (auto st = checkPrivate(runtimeDir); !st) {
      return fail(Error::wrap("download folder: XDG_RUNTIME_DIR", st.error()));
    }
    dir = runtimeDir + "/sorveldesk-downloads";
  } else {
    if (tmpDir.empty()) return fail("download folder: no temporary folder");
    // The user id in the name keeps users who share the temporary folder apart.
    dir = fmt::format("{}/sorveldesk-downloads-{}", tmpDir, geteuid());
  }
  // mkdir never follows a link at the last component: an existing link is found by the
  // check below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("download folder: {}: {}", dir, std::strerror(errno)));
  }
  // Runs for a folder just made as well as for one that was there, since EEXIST says nothing about
  // its type, owner or mode.
  if (auto st = checkPrivate(dir); !st) return fail(Error::wrap("download folder", st.error()));
  return dir;
}

Result<std::string> downloadFolderIn(const DownloadPlaces& places) {
  if (isDirectory(places.downloads)) return places.downloads;
  if (isOwnDirectory(places.home)) return places.home;
  return privateDownloadFolder(places.runtimeDir, places.tmpDir);
}

Result<std::string> downloadFolder() {
  DownloadPlaces places;
  // GLib returns null when no such folder is configured; the place then stays empty and
  // isDirectory rejects it.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) places.downloads = d;
  if (const char* h = g_get_home_dir()) places.home = h;
  if (const char* r = g_getenv("XDG_RUNTIME_DIR")) places.runtimeDir = r;
  if (const char* t = g_get_tmp_dir()) places.tmpDir = t;
  return downloadFolderIn(places);
}

}  // namespace sd
