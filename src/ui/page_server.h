#pragma once
// The loopback HTTP server that serves the embedded "static" folder to the window. It listens
// on 127.0.0.1 at a free port and serves from a thread of its own for the life of the
// process. Only the embedded files are reachable; every other path is 404. Requests must name
// the server as 127.0.0.1:PORT or localhost:PORT in their Host header (anything else is 403),
// so that a foreign site whose name resolves to 127.0.0.1 cannot read the page.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "ui/static_files.h"

namespace sd {

// The content policy sent with every file. The page's own files are the only scripts and
// styles; its one network use is the chat socket, always a secure WebSocket, which the page
// narrows further to the one origin it is given when the session joins.
inline constexpr const char* kPageContentPolicy =
    "default-src 'self'; connect-src wss:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'; frame-ancestors 'none'";

// Whether a Host header value names the page server on `port` (127.0.0.1 or localhost,
// letters in any case, the port required).
bool isLoopbackPageHost(std::string_view host, int port);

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
  friend Result<std::unique_ptr<PageServer>> startPageServer(std::span<const EmbeddedFile>,
                                                             std::string_view);
  PageServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

// Opens the listener on 127.0.0.1:0 and starts serving `files` (paths relative to the root,
// such as "static/index.html") with the content policy `policy`.
Result<std::unique_ptr<PageServer>> startPageServer(
    std::span<const EmbeddedFile> files = embeddedStaticFiles(),
    std::string_view policy = kPageContentPolicy);

}  // namespace sd
