#pragma once
// The loopback HTTP server that serves the embedded "static" folder to the window. It listens
// on 127.0.0.1 at a free port and serves from a thread of its own for the life of the
// process. Only the embedded files are reachable; every other path is 404.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "ui/static_files.h"

namespace sd {

// Content type by file extension: ".svg" is "image/svg+xml", ".html" "text/html;
// charset=utf-8", ...; unknown extensions are "application/octet-stream".
std::string contentTypeFor(std::string_view path);

class PageServer {
 public:
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }

 private:
  friend Result<std::unique_ptr<PageServer>> startPageServer(std::span<const EmbeddedFile>);
  PageServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

// Opens the listener on 127.0.0.1:0 and starts serving `files` (paths relative to the root,
// such as "static/index.html").
Result<std::unique_ptr<PageServer>> startPageServer(
    std::span<const EmbeddedFile> files = embeddedStaticFiles());

}  // namespace sd
