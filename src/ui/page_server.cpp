/*
 * Serves a fixed set of in-memory files over HTTP on a loopback port picked by the system.
 * startPageServer fills the Impl before starting the thread; the thread creates the server on its
 * own context, reports the port or an error through a promise, and runs the loop. Requests are
 * handled on that thread, which checks host, method and path in that order. The handler holds a
 * bare pointer to the Impl, so the destructor ends the loop and joins the thread before the Impl
 * goes away.
 */
#include "ui/page_server.h"

#include <libsoup/soup.h>
#include <pthread.h>

#include <future>
#include <map>

#include <fmt/format.h>

#include "base/env.h"

namespace sd {

std::string contentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  // A dot counts only after the last slash: "v1.2/readme" has no extension and gets the generic
  // type, while "img/LOGO.PNG" is looked up as ".png".
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(toLowerAscii(std::string(path.substr(dot))));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// The port must be there and match: for port 8080 "LocalHost:8080" passes, while "localhost" and
// "localhost:80" do not.
bool isLoopbackPageHost(std::string_view host, int port) {
  std::string want = ":" + std::to_string(port);
  std::string h = toLowerAscii(host);
  return h == "127.0.0.1" + want || h == "localhost" + want;
}

struct PageServer::Impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  int port = 0;  // set before the first request can arrive
  std::string policy;
  // The values are views, so the embedded bytes must outlive the server. The table is not changed
  // once the thread runs, which lets find return pointers into it without a lock.
  std::map<std::string, std::string_view, std::less<>> files;

  // Runs after the serving thread has been joined. It also releases the server left behind when
  // listening failed.
  ~Impl() {
    if (server) g_object_unref(server);
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  // Resolves a request path ("/static/index.html") to an embedded file: an exact name of
  // the table, so nothing outside it can be reached.
  const std::pair<const std::string, std::string_view>* find(const char* rawPath) const {
    if (!rawPath || rawPath[0] != '/') return nullptr;
    // Unescaped before the lookup, so "/a%20b.js" finds the entry "a b.js".
    gchar* decoded = g_uri_unescape_string(rawPath + 1, nullptr);
    if (!decoded) return nullptr;  // malformed escapes or an embedded NUL
    std::string rel = decoded;
    g_free(decoded);
    if (rel.empty()) return nullptr;
    // "/static/" becomes "static/index.html". A bare "/" was already turned away as empty, so it
    // does not reach a top-level index.html.
    if (rel.back() == '/') rel += "index.html";
    auto it = files.find(rel);
    return it == files.end() ? nullptr : &*it;
  }

  // A page of another site can reach this port under a name of its own that resolves to
  // 127.0.0.1 (DNS rebinding); only the names the window itself uses are answered.
  bool hostAllowed(SoupServerMessage* msg) const {
    const char* host =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    return host && isLoopbackPageHost(host, port);
  }

  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                     gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Checked first, so a request under a foreign name gets the same answer whether or not the
    // file exists.
    if (!impl->hostAllowed(msg)) {
      static constexpr std::string_view kBody = "forbidden host\n";
      soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
      soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC,
                                       kBody.data(), kBody.size());
      return;
    }
    const char* method = soup_server_message_get_method(msg);
    // libsoup interns method names, so comparing the pointers is enough.
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_message_headers_append(soup_server_message_get_response_headers(msg), "Allow",
                                  "GET, HEAD");
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    const auto* file = impl->find(path);
    if (!file) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Security-Policy", impl->policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // SOUP_MEMORY_STATIC makes libsoup refer to the bytes without copying them. HEAD takes the
    // same path; libsoup leaves the body out.
    soup_server_message_set_response(msg, contentTypeFor(file->first).c_str(), SOUP_MEMORY_STATIC,
                                     file->second.data(), file->second.size());
  }
};

PageServer::~PageServer() {
  // After a failed start the thread is already joined, and there is no loop left to stop.
  if (impl_ && impl_->loop && thread_.joinable()) {
    // Quit from inside the serving loop, so a loop that has not started yet ends too.
    GSource* src = g_idle_source_new();
    g_source_set_callback(
        src,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    // Attaching takes a reference of its own, so the one from g_idle_source_new is given back
    // next.
    g_source_attach(src, impl_->ctx);
    g_source_unref(src);
  }
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<PageServer>> startPageServer(std::span<const EmbeddedFile> files,
                                                    std::string_view policy) {
  std::unique_ptr<PageServer> ps(new PageServer());
  ps->impl_ = std::make_unique<PageServer::Impl>();
  PageServer::Impl* impl = ps->impl_.get();
  // emplace keeps the first entry when a path occurs twice.
  for (const auto& f : files) impl->files.emplace(std::string(f.path), f.data);
  impl->policy = std::string(policy);
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);

  // The server belongs to the context it is created on: create it on the serving thread.
  std::promise<Result<int>> ready;
  auto readyFuture = ready.get_future();
  ps->thread_ = std::thread([impl, &ready] {
    pthread_setname_np(pthread_self(), "sd-page");  // for stack dumps and profilers
    // Must come before the server starts listening: libsoup attaches its sockets to the
    // thread-default context, and the loop below serves this context alone.
    g_main_context_push_thread_default(impl->ctx);
    impl->server = soup_server_new("server-header", "", nullptr);
    soup_server_add_handler(impl->server, "/", &PageServer::Impl::handle, impl, nullptr);
    GError* err = nullptr;
    // Port 0 lets the system choose a free port, which is read back below. The handler is
    // registered by then, and requests wait until the loop runs.
    if (!soup_server_listen_local(impl->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      std::string msg = err ? err->message : "unknown error";
      g_clear_error(&err);
      g_main_context_pop_thread_default(impl->ctx);
      ready.set_value(fail(msg));
      return;
    }
    GSList* uris = soup_server_get_uris(impl->server);
    if (uris) impl->port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // Sent after impl->port is stored, so the caller wakes with the final port and hostAllowed has
    // it for the first request.
    ready.set_value(impl->port);
    g_main_loop_run(impl->loop);
    // Done on the serving thread after the loop has ended, while its context is still the thread
    // default.
    soup_server_disconnect(impl->server);
    g_main_context_pop_thread_default(impl->ctx);
  });
  // Blocks until the thread has either started listening or failed.
  auto port = readyFuture.get();
  if (!port) {
    // On failure the thread returns without entering the loop, so this join is short and leaves
    // the destructor nothing to stop.
    ps->thread_.join();
    return fail(Error::wrap("loopback server: 127.0.0.1:0", port.error()));
  }
  ps->port_ = *port;
  return ps;
}

}  // namespace sd
