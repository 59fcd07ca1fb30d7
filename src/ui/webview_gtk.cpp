#include "ui/webview_gtk.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_format.h"
#include "buildinfo.h"
#include "ui/download_name.h"
#include "ui/script_quote.h"

namespace sd {

namespace {

// The script message channel every binding goes through.
constexpr const char* kBridge = "sorvelBridge";

// A fresh secret of 128 bits as hex, or empty when the system has no randomness to give.
std::string randomKey() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

// scheme://host:port of an absolute http(s) URL, or empty.
std::string originOf(const std::string& url) {
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  if (scheme && host && (g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0)) {
    int port = g_uri_get_port(u);
    if (port < 0) port = g_strcmp0(scheme, "https") == 0 ? 443 : 80;
    origin = fmt::format("{}://{}:{}", scheme, host, port);
  }
  g_uri_unref(u);
  return origin;
}

// The user's languages as the page's engine wants them ("ja-JP", "ja"), from the desktop's
// settings (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) without needing the locale installed; the
// page picks its language from the first.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
    std::string name = *n;
    if (name == "C" || name == "POSIX" || name.starts_with("C.")) continue;
    // Drop the encoding and the modifier: "ja_JP.UTF-8@x" → "ja_JP".
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty()) continue;
    std::replace(name.begin(), name.end(), '_', '-');
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// Runs a queued function once on the main context.
gboolean runQueued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void deleteQueued(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

void queueOnMain(std::function<void()> fn) {
  // Always queued, also from the main thread itself: callers rely on it running after them.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runQueued, new std::function<void()>(std::move(fn)), deleteQueued);
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

// One pending promise of the page. The reply is given once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  std::atomic<bool> answered{false};
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
  void answer(const Result<nlohmann::json>& result) {
    if (result) {
      std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
    }
  }
};

class GtkWebView final : public WebView {
 public:
  GtkWebView() = default;
  ~GtkWebView() override;

  Status create();

  void setTitle(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  void setSize(int width, int height, SizeHint hint) override;
  void bind(const std::string& name, BindingFn fn) override;
  void init(const std::string& script) override { addUserScript(script); }
  void navigate(const std::string& url) override;
  void run() override;
  void dispatch(std::function<void()> fn) override { queueOnMain(std::move(fn)); }
  void eval(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void terminate() override;
  Status trustServerCertificate(const std::string& hostAndPort, const std::string& caFile) override;

 private:
  void addUserScript(const std::string& script);
  void onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool allowed(const std::string& uri) const;
  bool sameOriginBlob(const std::string& uri) const;

  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWebView*>(self)->terminate();
    return TRUE;  // the window stays until the program destroys it
  }
  // No context menu: its Reload and Back would restart the page (and with it the session's
  // code entry) behind the running session.
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    return TRUE;
  }
  static gboolean onScriptMessageSignal(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkWebView*>(self)->onScriptMessage(value, reply);
    return TRUE;
  }
  static gboolean onDecidePolicySignal(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<GtkWebView*>(self)->onDecidePolicy(decision, type);
  }
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer);
  static void onDownloadFinished(WebKitDownload* download, gpointer);
  static void onDownloadFailed(WebKitDownload* download, GError* error, gpointer);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  GMainLoop* loop_ = nullptr;
  gulong downloadHandler_ = 0;
  std::atomic<bool> quit_{false};
  std::map<std::string, BindingFn> bindings_;
  std::string origin_;
  // Known only to the bridge functions, which exist in the top frame alone: a message
  // without it was posted by other script (a frame inside the page) straight to the handler,
  // which the engine offers to every frame.
  std::string bridgeKey_;
};

Status GtkWebView::create() {
  bridgeKey_ = randomKey();
  if (bridgeKey_.empty()) return fail("webview: no random source for the script bridge");
  loop_ = g_main_loop_new(nullptr, FALSE);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return fail("webview: GTK window could not be created");
  g_object_ref_sink(window_);

  ucm_ = webkit_user_content_manager_new();
  g_signal_connect(ucm_, (std::string("script-message-with-reply-received::") + kBridge).c_str(),
                   G_CALLBACK(onScriptMessageSignal), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, kBridge,
                                                                              nullptr)) {
    return fail("webview: script bridge could not be registered");
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm_);
  if (!view) return fail("webview: the browser engine could not be created");
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));

  if (auto langs = preferredLanguages(); !langs.empty()) {
    std::vector<const gchar*> list;
    for (const auto& l : langs) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(webkit_web_view_get_context(view_), list.data());
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicySignal), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  downloadHandler_ = g_signal_connect(webkit_web_view_get_context(view_), "download-started",
                                      G_CALLBACK(onDownloadStarted), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);

  // The icon of the installed desktop entry, looked up in the icon theme.
  gtk_window_set_icon_name(GTK_WINDOW(window_), build::kProgramName);

  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_grab_focus(view);
  gtk_widget_show_all(window_);
  return {};
}

GtkWebView::~GtkWebView() {
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    if (downloadHandler_) {
      g_signal_handler_disconnect(webkit_web_view_get_context(view_), downloadHandler_);
    }
  }
  if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  if (view_) g_object_unref(view_);
  if (ucm_) g_object_unref(ucm_);
  if (loop_) g_main_loop_unref(loop_);
}

void GtkWebView::setSize(int width, int height, SizeHint hint) {
  GtkWindow* w = GTK_WINDOW(window_);
  if (hint == SizeHint::fixed) {
    gtk_window_set_resizable(w, FALSE);
    gtk_widget_set_size_request(window_, width, height);
  } else {
    // The smallest size of the freely resizable window stays the fixed window's size.
    gtk_window_set_resizable(w, TRUE);
    gtk_widget_set_size_request(window_, -1, -1);
  }
  gtk_window_resize(w, width, height);
}

void GtkWebView::addUserScript(const std::string& script) {
  WebKitUserScript* s =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, s);
  webkit_user_script_unref(s);
}

void GtkWebView::bind(const std::string& name, BindingFn fn) {
  bindings_[name] = std::move(fn);
  // The page sees a function returning a promise; the bridge carries {name, args, key} as
  // JSON text and the answer as JSON text. A rejection carries the error's text. The script
  // runs in the top frame only, before the page's own scripts, and keeps its own references
  // to what it uses.
  std::string n = jsQuote(name);
  addUserScript(fmt::format(
      "(function() {{"
      " var m = window.webkit && window.webkit.messageHandlers;"
      " var h = m && m.{bridge}; if (!h) return;"
      " var post = h.postMessage.bind(h), slice = Array.prototype.slice,"
      "  stringify = JSON.stringify, parse = JSON.parse, key = {key};"
      " window[{n}] = function() {{"
      "  var args = slice.call(arguments);"
      "  return post(stringify({{name: {n}, args: args, key: key}})).then("
      "   function(r) {{ return parse(r); }},"
      "   function(e) {{ throw (e instanceof Error) ? e.message : e; }});"
      " }};"
      "}})();",
      fmt::arg("bridge", kBridge), fmt::arg("n", n), fmt::arg("key", jsQuote(bridgeKey_))));
}

void GtkWebView::onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  BindingReply answer = [pending](Result<nlohmann::json> result) {
    if (pending->answered.exchange(true)) return;
    queueOnMain([pending, result = std::move(result)] { pending->answer(result); });
  };

  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) {
    answer(fail("bridge: malformed call"));
    return;
  }
  // Only the page itself, in the top frame and at the loopback origin, may call a binding.
  const char* shown = webkit_web_view_get_uri(view_);
  bool fromPage = msg.contains("key") && msg["key"].is_string() &&
                  msg["key"].get<std::string>() == bridgeKey_ && allowed(shown ? shown : "");
  if (!fromPage) {
    logf("webview: ページ外からの呼び出しを断りました: {}",
         goQuote(msg["name"].get<std::string>()));
    answer(fail("bridge: refused"));
    return;
  }
  auto it = bindings_.find(msg["name"].get<std::string>());
  if (it == bindings_.end()) {
    answer(fail("bridge: unknown binding " + msg["name"].get<std::string>()));
    return;
  }
  nlohmann::json args =
      msg.contains("args") && msg["args"].is_array() ? msg["args"] : nlohmann::json::array();
  it->second(args, answer);
}

bool GtkWebView::allowed(const std::string& uri) const {
  return !origin_.empty() && originOf(uri) == origin_;
}

bool GtkWebView::sameOriginBlob(const std::string& uri) const {
  constexpr std::string_view kBlob = "blob:";
  return uri.starts_with(kBlob) && allowed(uri.substr(kBlob.size()));
}

gboolean GtkWebView::onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the engine's default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  // Files the page offers (object URLs of its own origin) are saved, never shown.
  if (sameOriginBlob(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The bindings are visible to whatever the view shows: nothing else is ever loaded.
  logf("webview: ページ外への移動を止めました: {}", uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkWebView::onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
}

gboolean GtkWebView::onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto folder = downloadFolder();
  if (!folder) {
    logf("chat: ファイルを保存できませんでした: {}", folder.error().message());
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string path = uniqueDownloadPath(*folder, safeDownloadName(suggested ? suggested : ""));
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void GtkWebView::onDownloadFinished(WebKitDownload* download, gpointer) {
  const char* dest = webkit_download_get_destination(download);
  if (!dest) return;
  gchar* path = g_filename_from_uri(dest, nullptr, nullptr);
  if (path && g_file_test(path, G_FILE_TEST_EXISTS)) logf("chat: ファイルを保存しました: {}", path);
  g_free(path);
}

void GtkWebView::onDownloadFailed(WebKitDownload*, GError* error, gpointer) {
  logf("chat: ファイルを保存できませんでした: {}", error ? error->message : "");
}

// The page's engine trusts only the system's certificate store. For a server whose
// certificate chains to the configured CA file, that exact certificate is allowed for its
// host, after a handshake of our own has verified it (chain and host name) against the file.
Status GtkWebView::trustServerCertificate(const std::string& hostAndPort,
                                          const std::string& caFile) {
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(caFile.c_str(), &err);
  if (!db) {
    std::string msg = err ? err->message : "unreadable";
    g_clear_error(&err);
    return fail("webview: CA file " + caFile + ": " + msg);
  }
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, TRUE);
  g_socket_client_set_timeout(client, 5);
  // Verification against the CA file instead of the system store.
  g_signal_connect(client, "event",
                   G_CALLBACK(+[](GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                                  GIOStream* conn, gpointer data) {
                     if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(conn)) {
                       g_tls_connection_set_database(G_TLS_CONNECTION(conn),
                                                     static_cast<GTlsDatabase*>(data));
                     }
                   }),
                   db);
  GSocketConnection* conn =
      g_socket_client_connect_to_host(client, hostAndPort.c_str(), 443, nullptr, &err);
  Status result;
  if (!conn) {
    result = fail("webview: " + hostAndPort + ": " + (err ? err->message : "no connection"));
    g_clear_error(&err);
  } else {
    // With TLS on, the socket client hands out the TLS stream inside a wrapper.
    GIOStream* stream =
        G_IS_TCP_WRAPPER_CONNECTION(conn)
            ? g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(conn))
            : G_IO_STREAM(conn);
    GTlsCertificate* cert = G_IS_TLS_CONNECTION(stream)
                                ? g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream))
                                : nullptr;
    GNetworkAddress* addr =
        G_NETWORK_ADDRESS(g_network_address_parse(hostAndPort.c_str(), 443, nullptr));
    if (cert && addr) {
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view_), cert,
                                                        g_network_address_get_hostname(addr));
    } else {
      result = fail("webview: " + hostAndPort + ": no certificate");
    }
    if (addr) g_object_unref(addr);
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    g_object_unref(conn);
  }
  g_object_unref(client);
  g_object_unref(db);
  return result;
}

void GtkWebView::navigate(const std::string& url) {
  origin_ = originOf(url);
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebView::run() {
  if (quit_.load()) return;
  g_main_loop_run(loop_);
}

void GtkWebView::terminate() {
  quit_.store(true);
  g_main_loop_quit(loop_);
  // A quit that arrives before the loop has started is repeated from inside the loop.
  GMainLoop* loop = g_main_loop_ref(loop_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

bool gtkReady = false;

}  // namespace

Result<std::unique_ptr<WebView>> newWebView() {
  // The window's class (WM_CLASS "sorveldesk", "SorvelDesk"; on Wayland the application id)
  // is what the desktop entry's StartupWMClass and file name match, whatever name the
  // program was started by.
  g_set_prgname(build::kProgramName);
  // gtk_init_check may be tried again after a failure (no display yet).
  if (!gtkReady) gtkReady = gtk_init_check(nullptr, nullptr);
  if (!gtkReady) return fail("webview: ディスプレイに接続できません");
  gdk_set_program_class(build::kWindowClass);
  auto w = std::make_unique<GtkWebView>();
  if (auto st = w->create(); !st) return std::unexpected(st.error());
  return std::unique_ptr<WebView>(std::move(w));
}

}  // namespace sd
