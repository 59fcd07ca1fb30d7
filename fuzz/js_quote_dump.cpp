// For the script-engine check of jsQuote (js_quote_check.mjs): reads every file named on the
// command line (folders: every file in them) and prints one line per file,
//   <UTF-16 code units of its text, hex, space-separated> TAB <jsQuote literal> TAB <path>
// where the text is the file's bytes decoded as jsQuote decodes them (invalid UTF-8 as
// U+FFFD). The literal never holds a tab or a line break, so lines stay lines.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "control/text.h"
#include "ui/script_quote.h"

namespace {

void dump(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string units;
  for (char16_t u : sd::toUtf16(sd::decodeUtf8(bytes))) {
    if (!units.empty()) units.push_back(' ');
    units += fmt::format("{:04x}", static_cast<unsigned>(u));
  }
  std::string line = units + "\t" + sd::jsQuote(bytes) + "\t" + p.string() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  for (int i = 1; i < argc; ++i) {
    fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) dump(f);
    } else if (fs::is_regular_file(arg)) {
      dump(arg);
    } else {
      std::fprintf(stderr, "js_quote_dump: %s: no such file or folder\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
