#pragma once
// The files of the "static" folder, compiled into the program at build time.

#include <span>
#include <string_view>

namespace sd {

struct EmbeddedFile {
  std::string_view path;  // relative to the source tree: "static/index.html"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedStaticFiles();

}  // namespace sd
