#include "ui/download_name.h"

#include <glib.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace sd {

std::string safeDownloadName(std::string_view suggested) {
  auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (unsigned char c : suggested) {
    if (c < 0x20 || c == 0x7F) continue;
    name.push_back(static_cast<char>(c));
  }
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  // Keep the name valid UTF-8 for the file system and the log.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    name = fixed;
    g_free(fixed);
  }
  if (name.empty()) name = "received_file";
  return name;
}

std::string uniqueDownloadPath(const std::string& dir, const std::string& name) {
  auto exists = [](const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  };
  std::string path = dir + "/" + name;
  if (!exists(path)) return path;
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    path = fmt::format("{}/{} ({}){}", dir, stem, n, ext);
    if (!exists(path)) return path;
  }
}

std::string downloadFolder() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d && g_file_test(d, G_FILE_TEST_IS_DIR)) return d;
  const char* home = g_get_home_dir();
  if (home && *home) return home;
  return g_get_tmp_dir();
}

}  // namespace sd
