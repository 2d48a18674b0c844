#include "platform/shell/shell.hpp"

#include "platform/base/home.hpp"
#include "platform/base/json_text.hpp"
#include "platform/base/secret.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <spdlog/spdlog.h>

#include <sys/random.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <variant>

#include "platform/base/secret.hpp"
#include "platform/base/secret_json.hpp"
#include "platform/shell/message.hpp"
#include "platform/shell/page_restart.hpp"
#include "platform/shell/window_place.hpp"
#include "platform/shell/window_state.hpp"
#include "platform/shell/window_press_script.hpp"

namespace ostrel::shell {
namespace {

// window.ostrelBridge, installed at document start in the top frame only. The token and the
// bounds are filled in per start: a message without the token (from a frame that posts to the
// handler itself) is refused.
//
// invoke(cmd, args) answers a promise of the command's JSON answer. A command that answers raw
// bytes (an object preview) resolves with an ArrayBuffer of exactly those bytes: the reply names
// a one-time address of the program's scheme whose response body is the raw bytes, without any
// JSON or text encoding (script message replies cannot carry an ArrayBuffer).
// channel(onMessage) makes a callback channel to pass as an argument; listen(event, handler)
// answers a promise of the function that stops listening.
//
// Script of a same-origin sub-frame could reach this bridge through `parent` and build any
// argument with the top window's constructors. So the bridge closes, until the page loads again,
// once such a frame was seen: at the start of its document (the frame script below), when it is
// put into the page (also inside a shadow root), or at a call. A frame of another origin (the
// sandboxed preview frame) shows the page no document and is no such frame. What the bridge
// calls is taken before any other script runs, and the token is never handed to anything a
// script could replace, so a frame that changed the page's objects and went away learns neither
// the token nor a message.
constexpr const char* kBridgeScriptHead = "(function (token, maxText, maxEventName) {";
constexpr const char* kBridgeScriptBody = R"JS(
  if (window.ostrelBridge || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.ostrel) return;
  const handler = window.webkit.messageHandlers.ostrel;
  const post = handler.postMessage.bind(handler);
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const PageObject = Object;
  const PagePromise = Promise;
  const PageMap = Map;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const then = uncurry(Promise.prototype.then);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapHas = uncurry(Map.prototype.has);
  const mapDelete = uncurry(Map.prototype.delete);
  const mapForEach = uncurry(Map.prototype.forEach);
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const later = window.setTimeout.bind(window);
  const attachShadow = Element.prototype.attachShadow;
  const callAttachShadow = uncurry(attachShadow);
  const rootFrames = uncurry(DocumentFragment.prototype.querySelectorAll);
  const listLength = uncurry(Object.getOwnPropertyDescriptor(NodeList.prototype, "length").get);
  const listItem = uncurry(NodeList.prototype.item);
  const collectionLength = uncurry(Object.getOwnPropertyDescriptor(HTMLCollection.prototype, "length").get);
  const collectionItem = uncurry(HTMLCollection.prototype.item);
  // The document of a frame of the page's origin; null for any other (no access error raised).
  const frameDocument = uncurry(Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentDocument").get);
  const topFrames = uncurry(Document.prototype.getElementsByTagName)(document, "iframe");
  const observe = uncurry(MutationObserver.prototype.observe);
  // The promise machinery the answers pass through keeps its own methods.
  defineProperty(Promise.prototype, "then", { writable: false, configurable: false });
  defineProperty(Promise.prototype, "constructor", { writable: false, configurable: false });
  const bytesBase = location.origin + "/.bridge/bytes/";
  const channels = new PageMap();
  const listeners = new PageMap();
  const violations = [];
  let nextChannel = 1;
  let nextListener = 1;
  let closed = false;
  addListener(document, "securitypolicyviolation", (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });
  function rethrowLater(e) { later(() => { throw e; }, 0); }
  function refuse(why) { return new PagePromise((_, no) => no(why)); }
  const topWindow = window;
  // Shadow roots, open or closed: frames inside them are not among the window's frames.
  const shadowRoots = [];
  function sameOriginFrame() {
    for (let i = 0, n = collectionLength(topFrames); i < n; i++) {
      if (frameDocument(collectionItem(topFrames, i)) !== null) return true;
    }
    for (let r = 0; r < shadowRoots.length; r++) {
      const frames = rootFrames(shadowRoots[r], "iframe");
      for (let i = 0, n = listLength(frames); i < n; i++) if (frameDocument(listItem(frames, i)) !== null) return true;
    }
    return false;
  }
  function checkFrames() {
    if (!closed && sameOriginFrame()) closed = true;
    return closed;
  }
  const watcher = new MutationObserver(checkFrames);
  observe(watcher, document, { childList: true, subtree: true });
  defineProperty(Element.prototype, "attachShadow", {
    value: function (init) {
      const root = callAttachShadow(this, init);
      defineProperty(shadowRoots, shadowRoots.length, { value: root, enumerable: true });
      observe(watcher, root, { childList: true, subtree: true });
      return root;
    },
    writable: false, configurable: false, enumerable: false,
  });
  function invoke(cmd, args) {
    // Arguments built in another frame's realm are refused too.
    if (checkFrames() || (args !== undefined && !(args instanceof PageObject))) {
      return refuse("The page is not allowed to call commands.");
    }
    let text;
    try {
      const argsText = args === undefined ? "{}" : stringify(args);
      if (typeof argsText !== "string") return refuse("invalid message");
      text = '{"cmd":' + stringify(toText(cmd)) + ',"token":"' + token + '","args":' + argsText + "}";
    } catch (e) {
      return refuse(toText(e));
    }
    if (text.length > maxText) return refuse("invalid message: longer than " + (maxText / 1048576) + " MiB");
    // The program answers with the envelope as the reply's error text: {"ok": answer},
    // {"err": refusal} or {"bytes": address}.
    return new PagePromise((resolve, fail) => {
      then(post(text), () => fail("The command ended without an answer."), (e) => {
        if (closed) return fail("The page is not allowed to call commands.");
        let env;
        try { env = parse(e.message); } catch (_) { return fail(toText(e)); }
        if (env === null || typeof env !== "object") return fail(toText(e.message));
        if ("ok" in env) return resolve(env.ok);
        if (!("bytes" in env)) return fail(env.err);
        // The bytes wait in the program under a one-time address: fetched as a binary body, with
        // the page's fetch (a frame that could have replaced it has closed the bridge).
        const unread = "The answer's bytes could not be read.";
        topWindow.fetch(bytesBase + env.bytes).then((r) => {
          if (!r.ok) throw unread;
          return r.arrayBuffer();
        }).then(resolve, () => fail(unread));
      });
    });
  }
  function channel(onMessage) {
    const id = nextChannel++;
    mapSet(channels, id, { next: 0, pending: new PageMap(), onMessage, end: -1 });
    return freeze({ __ostrelChannel: id });
  }
  function deliver(m) {
    if (closed) return;
    const c = mapGet(channels, m.channel);
    if (!c) return;
    if (m.end) c.end = m.seq; else if (m.seq >= c.next) mapSet(c.pending, m.seq, m.message);
    while (mapHas(c.pending, c.next)) {
      const msg = mapGet(c.pending, c.next);
      mapDelete(c.pending, c.next);
      c.next++;
      try { c.onMessage(msg); } catch (e) { rethrowLater(e); }
    }
    if (c.end === c.next) mapDelete(channels, m.channel);
  }
  function event(m) {
    if (closed) return;
    // Listeners added by a handler wait for the next event.
    const now = new PageMap();
    mapForEach(listeners, (l, id) => mapSet(now, id, l));
    mapForEach(now, (l) => {
      if (l.event !== m.event) return;
      try { l.handler(m.payload); } catch (e) { rethrowLater(e); }
    });
  }
  async function listen(name, handler) {
    const eventName = toText(name);
    if (eventName.length > maxEventName) throw "invalid args for command `plugin:event|listen`";
    const id = nextListener++;
    mapSet(listeners, id, { event: eventName, handler });
    try {
      await invoke("plugin:event|listen", { event: eventName, handler: id });
    } catch (e) {
      mapDelete(listeners, id);
      throw e;
    }
    return () => {
      if (!mapDelete(listeners, id)) return;
      invoke("plugin:event|unlisten", { event: eventName, eventId: id }).catch(() => {});
    };
  }
  // A press in a drag region outside the controls moves the window once the pointer has moved a
  // few pixels with the button held (so that the window manager does not take the pointer before
  // a double-click's second press); a double-click there maximizes or restores the window.
  let movePress = null;
  addListener(document, "mousedown", (e) => {
    movePress = null;
    const action = windowPress(e.target, e.button, e.detail);
    if (action === "maximize") invoke("plugin:window|internal_toggle_maximize", {}).catch(() => {});
    else if (action === "move") movePress = { x: e.screenX, y: e.screenY };
  }, true);
  addListener(document, "mousemove", (e) => {
    if (!movePress) return;
    if ((e.buttons & 1) === 0) { movePress = null; return; }
    if (Math.max(Math.abs(e.screenX - movePress.x), Math.abs(e.screenY - movePress.y)) < 4) return;
    movePress = null;
    invoke("plugin:window|start_dragging", {}).catch(() => {});
  }, true);
  addListener(document, "mouseup", () => { movePress = null; }, true);
  // Called by the frame script at the start of a sub-frame's document.
  function frameSeen() { closed = true; }
  defineProperty(window, "ostrelBridge", {
    value: freeze({ invoke, channel, listen, __deliver: deliver, __event: event, __frame: frameSeen,
                    cspViolations: violations }),
    writable: false, configurable: false, enumerable: false,
  });
})JS";

// Installed at document start in every frame: a sub-frame of the page's origin closes the top
// frame's bridge before any script of its own runs. In frames of another origin the access
// throws.
constexpr const char* kFrameScript = R"JS((function () {
  if (window === window.top) return;
  try { const b = window.top.ostrelBridge; if (b) b.__frame(); } catch (e) { /* another origin */ }
})();)JS";

// 128 random bits in hex.
std::string random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::string bridge_script(const std::string& token) {
  return std::string(kBridgeScriptHead) + "\nconst windowPress = " + kWindowPressScript + ";\n" + kBridgeScriptBody +
         ")(\"" + token + "\", " + std::to_string(kMaxMessageBytes) + ", " + std::to_string(kMaxEventNameBytes) + ");";
}

// Where the shell's page stands once the program's page is no longer loaded again.
std::string stopped_page_address() { return std::string(kOrigin) + "/.shell/page-stopped"; }

std::string config_dir_file(const std::string& identifier, const std::string& name) {
  gchar* p = g_build_filename(g_get_user_config_dir(), identifier.c_str(), name.c_str(), nullptr);
  std::string out(p);
  g_free(p);
  return out;
}

}  // namespace

struct App::Impl {
  App* app = nullptr;
  GtkApplication* gapp = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  int exit_code = 0;
  bool started = false;
  bool exiting = false;

  // Last button press on the view, for window dragging.
  guint press_button = 1;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;

  // Window state.
  WindowState state;
  guint save_timer = 0;

  // The first load's answers, withdrawn once that load has finished.
  WebKitUserScript* first_load_script = nullptr;
  // File choosers: the open one, and per title the folder shown when one was last accepted.
  GtkFileChooserNative* open_chooser = nullptr;
  std::map<std::string, std::string> chooser_folders;

  // Theme: the one asked for, and whether it is drawn dark now.
  Theme theme = Theme::System;
  bool dark = false;
  GtkCssProvider* window_css = nullptr;

  // Ends of the web process: how many times the page is loaded again, and whether the shell's
  // own page stands in for it (no page is there to answer the quit guards then).
  PageRestarts restarts;
  bool page_stopped = false;
  GDBusConnection* bus = nullptr;
  guint portal_signal = 0;

  // Drops.
  bool drag_entered = false;
  bool drop_pending = false;
  guint leave_idle = 0;

  // Channels.
  std::atomic<std::int64_t> next_channel_check{0};
  // The bridge script's token: messages without it did not come from the top frame's bridge.
  std::string token = random_token();
  // Raw answers waiting to be fetched once by the page, by their random id. Dropped when the page
  // loads again.
  std::map<std::string, std::vector<std::uint8_t>> pending_bytes;
  EventListeners listeners;

  std::string state_path() const { return config_dir_file(app->config().identifier, app->config().window_state_file); }
  void load_state();
  // Whether the loaded position shows a window of this size on one of the monitors.
  bool saved_position_visible(int width, int height) const;
  void save_state();
  void schedule_save();
  void create_window();
  void apply_theme_now();
  void apply_dark(bool dark);
  // The window and the web view in the background of the theme drawn now.
  void paint_background();
  void page_ended(PageEnd end);
  void read_portal_scheme();
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void start_call(std::expected<PageMessage, std::string> read, std::shared_ptr<Reply> r);
  // Long messages are read on these threads, never on the main thread.
  GThreadPool* readers = nullptr;
  MessageBudget budget;
  // Hands back, soon after, the memory a refused message took (main thread).
  void release_memory_soon();
  bool release_pending = false;
  void emit_js(const std::string& fn, const Json& payload);
  void request_exit(std::optional<int> code);
};

namespace {

// Runs a std::function on the main context.
gboolean run_fn(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Every text of an answer is zeroed once the web view has its own copy: answers may carry keys.
//
// The answer travels as the reply's error text, which the page's bridge reads as the envelope,
// and never as a reply value: a value has to be made in the web view's shared script context,
// which the web view drops after ten seconds without a message and makes afresh, and a value
// made in the message's context after that (a command answering after a long wait, such as a
// listing that never ends) left this process's heap corrupt. The error text involves no script
// context in this process.
class ScriptReply final : public Reply {
 public:
  ScriptReply(App* app, WebKitScriptMessageReply* reply) : app_(app), reply_(reply) {}
  ~ScriptReply() override {
    if (!answered_.exchange(true)) send(Json{{"err", "The command ended without an answer."}}.dump());
  }
  void resolve_json(std::string json_text) override {
    if (answered_.exchange(true)) return wipe_string(json_text);
    std::string envelope = "{\"ok\":" + (json_text.empty() ? std::string("null") : json_text) + "}";
    wipe_string(json_text);
    send(std::move(envelope));
  }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    if (answered_.exchange(true)) return;
    send(std::move(bytes));
  }
  void reject_json(std::string json_text) override {
    if (answered_.exchange(true)) return;
    send("{\"err\":" + json_text + "}");
  }
  void reject_text(std::string text) override {
    if (answered_.exchange(true)) return;
    send(Json{{"err", text}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

 private:
  using Body = std::variant<std::string, std::vector<std::uint8_t>>;
  void send(Body body) {
    WebKitScriptMessageReply* reply = reply_;
    reply_ = nullptr;
    App* app = app_;
    app_->run_on_main([app, reply, body = std::move(body)]() mutable {
      if (auto* text = std::get_if<std::string>(&body)) {
        webkit_script_message_reply_return_error_message(reply, text->c_str());
        wipe_string(*text);
      } else {
        std::string id = random_token();
        app->impl_for_shell().pending_bytes[id] = std::move(std::get<std::vector<std::uint8_t>>(body));
        webkit_script_message_reply_return_error_message(reply, ("{\"bytes\":\"" + id + "\"}").c_str());
      }
      webkit_script_message_reply_unref(reply);
    });
  }
  App* app_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
};

class ScriptChannel final : public PageChannel {
 public:
  ScriptChannel(App* app, std::int64_t id) : app_(app), id_(id) {}
  ~ScriptChannel() override { close(); }
  void send(std::string json_text) override {
    std::lock_guard lock(m_);
    if (closed_) return;
    push("{\"channel\":" + std::to_string(id_) + ",\"seq\":" + std::to_string(seq_++) + ",\"message\":" +
         json_text + "}");
  }
  void close() override {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    push("{\"channel\":" + std::to_string(id_) + ",\"seq\":" + std::to_string(seq_) + ",\"end\":true}");
  }

 private:
  // Called under m_, so the main context receives messages in sending order.
  void push(std::string json) {
    App* app = app_;
    app->run_on_main([app, json = std::move(json)] {
      if (!app->shows_own_page()) return;
      std::string script = "window.ostrelBridge.__deliver(" + json + ")";
      webkit_web_view_evaluate_javascript(app->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
  App* app_;
  std::int64_t id_;
  std::mutex m_;
  std::int64_t seq_ = 0;
  bool closed_ = false;
};

App::Impl* impl_of(gpointer p) { return static_cast<App::Impl*>(p); }

// Whether GL runs on a graphics device: without a render node, or with software GL asked for, GL
// is emulated on the CPU, and compositing through it costs more time and memory than drawing
// the page directly.
bool gpu_rendering() {
  const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (soft != nullptr && *soft != '\0' && std::strcmp(soft, "0") != 0 && g_ascii_strcasecmp(soft, "false") != 0) {
    return false;
  }
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

// The page's script runs in JavaScriptCore's interpreter, without its compilers: the page is
// an interface driven by events, and compiled code and the compilers' own memory cost its
// process about a third of its private memory, idle and while long listings are browsed, while
// the window's CPU measured no lower with them. Read by the web process, which inherits this
// environment, when it starts; a value the user set is kept. Set before GTK and WebKit start.
void limit_page_engine_memory() { setenv("JSC_useJIT", "false", 0); }

gboolean on_map_traced(GtkWidget*, GdkEvent*, gpointer) {
  trace_startup("window-mapped");
  return FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = impl_of(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool ok_host = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  constexpr std::string_view kBytesPath = "/.bridge/bytes/";
  if (ok_host && path.starts_with(kBytesPath)) {
    auto it = impl->pending_bytes.find(path.substr(kBytesPath.size()));
    if (it == impl->pending_bytes.end()) {
      // Unknown, or already fetched: never the page's own files in place of an answer's bytes.
      GBytes* empty = g_bytes_new(nullptr, 0);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(empty);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(empty);
      return;
    }
    {
      auto* bytes = new std::vector<std::uint8_t>(std::move(it->second));
      impl->pending_bytes.erase(it);
      GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                bytes);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(body);
      return;
    }
  }
  std::optional<ServedAsset> asset;
  if (ok_host) asset = serve_asset(embedded_asset_index(), path, impl->app->config().csp, embedded_page_hashes());
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kOrigin) + "/";
  return u.starts_with(prefix) || u == kOrigin;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      // The decision does not say which frame navigates (its frame name is only the target of a
      // new window). So it lets through what a sub-frame may show: the program's own pages, its
      // blob: URLs, about:blank, which frames start from, and about:srcdoc, a frame's document
      // written by the page itself (the PDF preview's drawn pages); the page's frame-src policy
      // narrows fetched sub-frames further (blob: only). The top frame is held on the program's
      // own pages by on_load_changed, where a navigation of the top frame shows up.
      std::string_view u = uri != nullptr ? std::string_view(uri) : std::string_view();
      bool allowed = is_own_uri(uri) || u.starts_with("blob:" + std::string(kOrigin) + "/") || u == "about:blank" ||
                     u == "about:srcdoc";
      if (allowed) webkit_policy_decision_use(decision); else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The top frame never leaves the program's own pages: a load of anything else (about:blank, a
// blob: URL) is replaced by the program's page before it shows.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = impl_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) trace_startup("load-committed");
  if (event == WEBKIT_LOAD_FINISHED) trace_startup("load-finished");
  // The page's script has run (it reads them at its start): a later load asks afresh.
  if (event == WEBKIT_LOAD_FINISHED && impl->first_load_script != nullptr) {
    webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view), impl->first_load_script);
    webkit_user_script_unref(impl->first_load_script);
    impl->first_load_script = nullptr;
  }
  // Setting up and serving the page leaves free memory in the C heap: handed back once the page
  // has settled.
  if (event == WEBKIT_LOAD_FINISHED) {
    g_timeout_add_seconds(2, [](gpointer) -> gboolean {
      malloc_trim(0);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->pending_bytes.clear();  // the old page cannot fetch them
    impl->page_stopped = uri != nullptr && stopped_page_address() == uri;
  }
  if (is_own_uri(uri)) return;
  webkit_web_view_stop_loading(view);
  // Not from inside the load's own signal.
  g_idle_add([](gpointer d) -> gboolean {
    auto* i = impl_of(d);
    if (i->view != nullptr && !is_own_uri(webkit_web_view_get_uri(i->view))) {
      std::string page = std::string(kOrigin) + "/" + i->app->config().window.page;
      webkit_web_view_load_uri(i->view, page.c_str());
    }
    return G_SOURCE_REMOVE;
  }, impl);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  impl_of(data)->page_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::out_of_memory
                            : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? PageEnd::ended_by_request
                                                                              : PageEnd::crashed);
}

// The page (or an automation session) asked to close the view: a close request of the window.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* impl = impl_of(data);
  if (impl->window) gtk_window_close(impl->window);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  impl_of(data)->handle_message(value, reply);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* impl = impl_of(data);
  impl->press_button = ev->button;
  impl->press_x = static_cast<gint>(ev->x_root);
  impl->press_y = static_cast<gint>(ev->y_root);
  impl->press_time = ev->time;
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = impl_of(data);
  if (impl->exiting) return FALSE;
  if (!impl->page_stopped && impl->app->hooks_for_impl().close_requested &&
      impl->app->hooks_for_impl().close_requested(*impl->app)) {
    return TRUE;
  }
  impl->save_state();
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = impl_of(data);
  impl->window = nullptr;
  impl->view = nullptr;
  if (!impl->exiting) impl->request_exit(std::nullopt);
}

gboolean on_configure(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* impl = impl_of(data);
  GtkWindow* win = GTK_WINDOW(w);
  if (!impl->state.maximized && !impl->state.fullscreen) {
    gtk_window_get_size(win, &impl->state.width, &impl->state.height);
    gtk_window_get_position(win, &impl->state.x, &impl->state.y);
    impl->state.has_position = true;
  }
  impl->schedule_save();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* impl = impl_of(data);
  impl->state.maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  impl->state.fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  impl->schedule_save();
  return FALSE;
}

// File drops: handled before the web view's own drop handling; the page hears of them as events.
std::vector<std::string> uris_to_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return out;
  for (gchar** u = uris; *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return out;
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool has_uri_list(GdkDragContext* ctx) {
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
  }
  return false;
}

void send_drag(App::Impl* impl, DragInfo::Kind kind, std::vector<std::string> paths, double x, double y) {
  if (!impl->app->hooks_for_impl().drag) return;
  DragInfo info;
  info.kind = kind;
  info.paths = std::move(paths);
  info.scale = impl->app->scale_factor();
  info.x = x * info.scale;
  info.y = y * info.scale;
  impl->app->hooks_for_impl().drag(*impl->app, std::move(info));
}

struct PendingDrag {
  double x = 0, y = 0;
};
PendingDrag g_last_pos;

gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* impl = impl_of(data);
  if (!has_uri_list(ctx)) return FALSE;
  if (impl->leave_idle) {
    g_source_remove(impl->leave_idle);
    impl->leave_idle = 0;
  }
  g_last_pos = {static_cast<double>(x), static_cast<double>(y)};
  if (!impl->drag_entered) {
    impl->drag_entered = true;
    gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  } else {
    send_drag(impl, DragInfo::Kind::Over, {}, x, y);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean emit_leave(gpointer data) {
  auto* impl = impl_of(data);
  impl->leave_idle = 0;
  if (impl->drop_pending) return G_SOURCE_REMOVE;
  impl->drag_entered = false;
  send_drag(impl, DragInfo::Kind::Leave, {}, 0, 0);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
  auto* impl = impl_of(data);
  if (!has_uri_list(ctx)) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  // A drop is preceded by a leave: wait a moment before reporting one.
  if (!impl->leave_idle) impl->leave_idle = g_timeout_add(50, emit_leave, impl);
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* impl = impl_of(data);
  if (!has_uri_list(ctx)) return FALSE;
  impl->drop_pending = true;
  g_last_pos = {static_cast<double>(x), static_cast<double>(y)};
  gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
  auto* impl = impl_of(data);
  if (gtk_selection_data_get_target(sel) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  auto paths = uris_to_paths(sel);
  if (impl->drop_pending) {
    impl->drop_pending = false;
    impl->drag_entered = false;
    if (impl->leave_idle) {
      g_source_remove(impl->leave_idle);
      impl->leave_idle = 0;
    }
    send_drag(impl, DragInfo::Kind::Drop, std::move(paths), g_last_pos.x, g_last_pos.y);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  } else {
    (void)x;
    (void)y;
    send_drag(impl, DragInfo::Kind::Enter, std::move(paths), g_last_pos.x, g_last_pos.y);
  }
}

WebKitWebView* on_automation_create(WebKitAutomationSession*, gpointer data) { return impl_of(data)->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = impl_of(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->app->config().product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create), impl);
}

void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer data) {
  auto* impl = impl_of(data);
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0 &&
      impl->theme == Theme::System) {
    guint32 scheme = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
    impl->apply_dark(scheme == 1);
  }
  if (value) g_variant_unref(value);
}

void on_portal_read(GObject* source, GAsyncResult* res, gpointer data) {
  auto* impl = impl_of(data);
  GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
  bool dark = false;
  if (out) {
    GVariant* v = nullptr;
    g_variant_get(out, "(v)", &v);
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      v = inner;
    }
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) dark = g_variant_get_uint32(v) == 1;
    if (v) g_variant_unref(v);
    g_variant_unref(out);
  }
  if (impl->theme == Theme::System) impl->apply_dark(dark);
}

gboolean on_unix_signal(gpointer data) {
  impl_of(data)->app->exit(0);
  return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication*, gpointer data) {
  auto* impl = impl_of(data);
  if (impl->started) {
    // A second start was handed over to this instance.
    if (impl->app->hooks_for_impl().second_instance) impl->app->hooks_for_impl().second_instance(*impl->app);
    else impl->app->focus_main_window();
    return;
  }
  impl->started = true;
  trace_startup("activate");
  impl->create_window();
}

}  // namespace

void App::Impl::load_state() {
  if (auto saved = read_window_state(state_path(), app->config().window.label)) state = *saved;
}

bool App::Impl::saved_position_visible(int width, int height) const {
  std::vector<ScreenRect> monitors;
  if (GdkDisplay* display = gdk_display_get_default()) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle r{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      monitors.push_back({r.x, r.y, r.width, r.height});
    }
  }
  return position_on_screen({state.x, state.y, width, height}, monitors);
}

void App::Impl::save_state() {
  if (save_timer) {
    g_source_remove(save_timer);
    save_timer = 0;
  }
  if (!window) return;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  state.decorated = gtk_window_get_decorated(window);
  write_window_state(state_path(), app->config().window.label, state);
}

void App::Impl::schedule_save() {
  if (save_timer) return;
  save_timer = g_timeout_add(300, [](gpointer d) -> gboolean {
    auto* impl = impl_of(d);
    impl->save_timer = 0;
    impl->save_state();
    return G_SOURCE_REMOVE;
  }, this);
}

void App::Impl::apply_dark(bool is_dark) {
  dark = is_dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  paint_background();
}

void App::Impl::paint_background() {
  const std::string& color = (dark ? app->config().window.dark : app->config().window.light).background;
  GdkRGBA rgba{};
  if (!gdk_rgba_parse(&rgba, color.c_str())) return;
  if (view) webkit_web_view_set_background_color(view, &rgba);
  if (!window) return;
  if (!window_css) {
    window_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(window_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: " + color + "; }";
  gtk_css_provider_load_from_data(window_css, css.c_str(), -1, nullptr);
}

// The page is loaded again while the bound allows, with the reason in its address; after that the
// shell's own page says that it stopped. The first load's answers are not for a later load.
void App::Impl::page_ended(PageEnd end) {
  if (first_load_script != nullptr) {
    webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view), first_load_script);
    webkit_user_script_unref(first_load_script);
    first_load_script = nullptr;
  }
  if (restarts.allow(PageRestarts::Clock::now())) {
    spdlog::warn("the window's page ended ({}): loading it again", page_end_name(end));
    const std::string page = std::string(kOrigin) + "/" + app->config().window.page;
    webkit_web_view_load_uri(view, restarted_page_address(page, end).c_str());
    return;
  }
  spdlog::warn("the window's page ended ({}) too often: not loading it again", page_end_name(end));
  const ThemeColors& colors = dark ? app->config().window.dark : app->config().window.light;
  const std::string html = stopped_page_html(app->config().product_name, end, colors.background, colors.foreground);
  webkit_web_view_load_alternate_html(view, html.c_str(), stopped_page_address().c_str(), nullptr);
}

void App::Impl::read_portal_scheme() {
  if (!bus) {
    apply_dark(false);
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_portal_read, this);
}

void App::Impl::apply_theme_now() {
  switch (theme) {
    case Theme::Light: apply_dark(false); break;
    case Theme::Dark: apply_dark(true); break;
    case Theme::System: read_portal_scheme(); break;
  }
}

void App::Impl::emit_js(const std::string& fn, const Json& payload) {
  if (!app->shows_own_page()) return;
  std::string script = "window.ostrelBridge." + fn + "(" +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void App::Impl::request_exit(std::optional<int> code) {
  if (exiting) return;
  if (!page_stopped && app->hooks_for_impl().exit_requested && app->hooks_for_impl().exit_requested(*app, code)) return;
  exiting = true;
  save_state();
  exit_code = code.value_or(0);
  g_application_quit(G_APPLICATION(gapp));
}

namespace {

// Messages up to this length are read on the main thread (well under a millisecond); longer
// ones on the reader threads, within the budget of bytes being taken in.
constexpr std::size_t kMainThreadMessageBytes = 16 * 1024;

// The length of a script string in UTF-16 units, without converting it.
double js_string_length(JSCValue* value) {
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* fn = jsc_context_evaluate(ctx, "(function (s) { return s.length; })", -1);
  JSCValue* n = fn != nullptr ? jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE) : nullptr;
  const double out = n != nullptr && jsc_value_is_number(n) ? jsc_value_to_double(n) : 0;
  if (n != nullptr) g_object_unref(n);
  if (fn != nullptr) g_object_unref(fn);
  return out;
}

// The piece of a script string from unit `from`: at most `units` units (at least two), ending on a
// whole character, in UTF-8.
std::optional<TextPiece> js_string_piece(JSCValue* value, JSCValue* slice, std::size_t from, std::size_t units) {
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* a = jsc_value_new_number(ctx, static_cast<double>(from));
  JSCValue* n = jsc_value_new_number(ctx, static_cast<double>(units));
  JSCValue* piece = jsc_value_function_call(slice, JSC_TYPE_VALUE, value, JSC_TYPE_VALUE, a, JSC_TYPE_VALUE, n, G_TYPE_NONE);
  std::optional<TextPiece> out;
  if (piece != nullptr && jsc_value_is_string(piece)) {
    const double len = js_string_length(piece);
    gchar* text = jsc_value_to_string(piece);
    if (text != nullptr && len >= 1) out = TextPiece{text, static_cast<std::size_t>(len)};
    if (text != nullptr) {
      secure_zero(text, std::strlen(text));
      g_free(text);
    }
  }
  if (piece != nullptr) g_object_unref(piece);
  g_object_unref(n);
  g_object_unref(a);
  return out;
}

// The first `units` UTF-16 units of a script string in UTF-8, the rest left unconverted.
std::string js_string_start(JSCValue* value, std::size_t units) {
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* fn = jsc_context_evaluate(ctx, "(function (s, n) { return s.slice(0, n); })", -1);
  JSCValue* n = jsc_value_new_number(ctx, static_cast<double>(units));
  JSCValue* start = fn != nullptr ? jsc_value_function_call(fn, JSC_TYPE_VALUE, value, JSC_TYPE_VALUE, n, G_TYPE_NONE)
                                  : nullptr;
  std::string out;
  if (start != nullptr && jsc_value_is_string(start)) {
    gchar* text = jsc_value_to_string(start);
    if (text != nullptr) out = text;
    g_free(text);
  }
  if (start != nullptr) g_object_unref(start);
  g_object_unref(n);
  if (fn != nullptr) g_object_unref(fn);
  return out;
}

struct LongRead {
  std::string text;
  std::size_t charged;  // bytes taken from the budget, given back once read
  std::shared_ptr<Reply> reply;
};

void read_long_message(gpointer data, gpointer user) {
  std::unique_ptr<LongRead> job(static_cast<LongRead*>(data));
  auto* impl = static_cast<App::Impl*>(user);
  auto read = read_page_message(job->text);
  wipe_string(job->text);
  job->text.shrink_to_fit();
  impl->budget.give(job->charged);
  // Refusals end here, so the main thread never takes apart a large refused tree (the token
  // never changes once the shell runs).
  if (!read) {
    job->reply->reject_text(std::move(read.error()));
    impl->app->run_on_main([impl] { impl->release_memory_soon(); });
    return;
  }
  if (read->token != impl->token) {
    wipe_json_strings(read->args);
    job->reply->reject_text("The page is not allowed to call commands.");
    impl->app->run_on_main([impl] { impl->release_memory_soon(); });
    return;
  }
  impl->app->run_on_main([impl, read = std::move(read), reply = std::move(job->reply)]() mutable {
    impl->start_call(std::move(read), std::move(reply));
  });
}

}  // namespace

void App::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto r = std::make_shared<ScriptReply>(app, webkit_script_message_reply_ref(reply));
  if (!app->shows_own_page()) {
    r->reject_text("The page is not allowed to call commands.");
    return;
  }
  if (!jsc_value_is_string(value)) {
    r->reject_text("invalid message");
    return;
  }
  // Bounded before the text is copied out of the script engine: a text longer than the bound in
  // UTF-16 units is longer in UTF-8 too. The web view has already copied the message into this
  // process by now (it hands the handler a script value of its own).
  const double units = js_string_length(value);
  if (units > static_cast<double>(kMaxMessageBytes)) {
    r->reject_text(too_long_refusal());
    release_memory_soon();
    return;
  }
  if (units * 3 <= static_cast<double>(kMainThreadMessageBytes)) {
    // Short (at most three bytes a unit): read here.
    gchar* text = jsc_value_to_string(value);
    const std::size_t text_len = text != nullptr ? std::strlen(text) : 0;
    auto read = read_page_message(std::string_view(text != nullptr ? text : "", text_len));
    secure_zero(text, text_len);  // the message may carry keys
    g_free(text);
    start_call(std::move(read), std::move(r));
    return;
  }
  // Copying a long text out costs the main thread tens of milliseconds a megabyte: one that did
  // not come from the page's bridge is refused from its start.
  std::string start = js_string_start(value, kMessageStartUnits);
  const bool from_bridge = starts_with_token(start, token);
  wipe_string(start);
  if (!from_bridge) {
    r->reject_text("The page is not allowed to call commands.");
    release_memory_soon();
    return;
  }
  // Copied out piece by piece, each piece charged by its UTF-8 bytes to the budget of messages
  // being taken in: refused as soon as it goes past the size bound or the budget.
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* slice = jsc_context_evaluate(ctx, R"((function (s, a, n) {
      let b = Math.min(s.length, a + n);
      if (b < s.length) { const c = s.charCodeAt(b - 1); if (c >= 0xd800 && c < 0xdc00) b--; }
      return s.slice(a, b);
    }))", -1);
  if (slice == nullptr) {
    r->reject_text("invalid message");
    return;
  }
  std::size_t charged = 0;
  auto text = take_message_text(static_cast<std::size_t>(units), budget, [&](std::size_t from) {
    return js_string_piece(value, slice, from, kMessagePieceUnits);
  }, &charged);
  g_object_unref(slice);
  if (!text) {
    r->reject_text(std::move(text.error()));
    release_memory_soon();
    return;
  }
  if (text->size() > kMainThreadMessageBytes) {
    // Read on a worker; the call then starts on the main thread like any other. Commands are not
    // ordered among themselves, and the shell's own messages are short, so they keep their order.
    if (readers == nullptr) readers = g_thread_pool_new(read_long_message, this, 2, FALSE, nullptr);
    g_thread_pool_push(readers, new LongRead{std::move(*text), charged, std::move(r)}, nullptr);
    return;
  }
  auto read = read_page_message(*text);
  wipe_string(*text);
  budget.give(charged);
  start_call(std::move(read), std::move(r));
}

void App::Impl::release_memory_soon() {
  // Once for a burst of refusals: the C heap may keep what taking the texts in freed.
  if (release_pending) return;
  release_pending = true;
  g_timeout_add(200, [](gpointer data) -> gboolean {
    static_cast<App::Impl*>(data)->release_pending = false;
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, this);
}

void App::Impl::start_call(std::expected<PageMessage, std::string> read, std::shared_ptr<Reply> r) {
  if (!read) {
    r->reject_text(std::move(read.error()));
    return;
  }
  if (read->token != token || !app->shows_own_page()) {
    wipe_json_strings(read->args);
    r->reject_text("The page is not allowed to call commands.");
    return;
  }
  std::string cmd = std::move(read->cmd);
  Json args = std::move(read->args);
  if (cmd.starts_with("plugin:")) {
    if (cmd == "plugin:app|version") {
      r->resolve_json(Json(app->config().version).dump());
    } else if (cmd == "plugin:event|listen") {
      if (!args.contains("event") || !args["event"].is_string() || !args.contains("handler") ||
          !args["handler"].is_number_integer()) {
        r->reject_text("invalid args for command `plugin:event|listen`");
        return;
      }
      std::int64_t id = args["handler"].get<std::int64_t>();
      if (auto refused = listeners.listen(id, args["event"].get_ref<const std::string&>())) {
        r->reject_text(std::move(*refused));
        return;
      }
      r->resolve_json(Json(id).dump());
    } else if (cmd == "plugin:event|unlisten") {
      if (args.contains("eventId") && args["eventId"].is_number_integer()) {
        listeners.unlisten(args["eventId"].get<std::int64_t>());
      }
      r->resolve_json("null");
    } else if (cmd == "plugin:window|start_dragging") {
      app->start_dragging();
      r->resolve_json("null");
    } else if (cmd == "plugin:window|toggle_maximize" || cmd == "plugin:window|internal_toggle_maximize") {
      app->toggle_maximize();
      r->resolve_json("null");
    } else {
      r->reject_text(cmd + " not allowed. Command not found");
    }
    return;
  }
  InvokeCall call;
  call.command = cmd;
  call.args = std::move(args);
  call.reply = r;
  call.window_label = app->config().window.label;
  App* a = app;
  call.open_channel = [a](const Json& v) -> std::shared_ptr<PageChannel> {
    if (!v.is_object() || !v.contains("__ostrelChannel") || !v["__ostrelChannel"].is_number_integer()) return nullptr;
    return std::make_shared<ScriptChannel>(a, v["__ostrelChannel"].get<std::int64_t>());
  };
  if (!app->hooks_for_impl().invoke || !app->hooks_for_impl().invoke(*app, std::move(call))) {
    r->reject_text("Command " + cmd + " not found");
  }
}

void App::Impl::create_window() {
  const ShellConfig& cfg = app->config();
  context = webkit_web_context_new();
  // One page of the program's own files: no page or resource caches kept for browsing.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web process runs in its sandbox wherever bubblewrap is installed.
  if (g_file_test("/usr/bin/bwrap", G_FILE_TEST_IS_EXECUTABLE)) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  }
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), this);
  if (cfg.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ostrel", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::ostrel", G_CALLBACK(on_script_message), this);
  WebKitUserScript* script = webkit_user_script_new(bridge_script(token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  WebKitUserScript* frames = webkit_user_script_new(kFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, frames);
  webkit_user_script_unref(frames);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                      "is-controlled-by-automation", cfg.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, cfg.developer_extras ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  if (!gpu_rendering()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
  trace_startup("view-created");
  // The page loads (its web process starts) while the window is built and the app sets up; the
  // page's messages are handled on this thread, so none is answered before the setup below.
  std::string uri = std::string(kOrigin) + "/" + cfg.window.page;
  webkit_web_view_load_uri(view, uri.c_str());
  trace_startup("load-requested");

  window = GTK_WINDOW(gtk_application_window_new(gapp));
  gtk_window_set_title(window, cfg.window.title.c_str());
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  if (cfg.window.min_width > 0 && cfg.window.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = cfg.window.min_width;
    geo.min_height = cfg.window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(view), cfg.window.min_width, cfg.window.min_height);
  }
  if (cfg.window.icon_size > 0 &&
      cfg.window.icon_rgba.size() == static_cast<std::size_t>(cfg.window.icon_size * cfg.window.icon_size * 4)) {
    GBytes* b = g_bytes_new(cfg.window.icon_rgba.data(), cfg.window.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, cfg.window.icon_size,
                                                cfg.window.icon_size, cfg.window.icon_size * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(b);
  }
  load_state();
  int w = state.width >= cfg.window.min_width && state.width > 0 ? state.width : cfg.window.width;
  int h = state.height >= cfg.window.min_height && state.height > 0 ? state.height : cfg.window.height;
  state.width = w;
  state.height = h;
  gtk_window_set_default_size(window, w, h);
  if (state.has_position && !saved_position_visible(w, h)) state.has_position = false;
  if (state.has_position) gtk_window_move(window, state.x, state.y);
  else if (cfg.window.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (!state.decorated) gtk_window_set_decorated(window, FALSE);
  if (state.maximized) gtk_window_maximize(window);
  if (state.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);

  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    portal_signal = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
  }

  trace_startup("setup-start");
  if (app->hooks_for_impl().setup) {
    if (auto err = app->hooks_for_impl().setup(*app)) {
      std::fprintf(stderr, "Failed to setup app: %s\n", err->c_str());
      std::fflush(stderr);
      exit_code = 101;
      exiting = true;
      g_application_quit(G_APPLICATION(gapp));
      return;
    }
  }
  trace_startup("setup-done");
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_traced), nullptr);
  gtk_widget_show_all(GTK_WIDGET(window));
  if (!state.visible) gtk_widget_hide(GTK_WIDGET(window));
}

App::App(ShellConfig config, Hooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)), impl_(std::make_unique<Impl>()) {
  impl_->app = this;
}

App::~App() = default;

std::optional<std::string> App::open_display() {
  limit_page_engine_memory();
  if (gtk_init_check(nullptr, nullptr)) return std::nullopt;
  const char* name = gdk_get_display_arg_name();
  return name != nullptr && *name != '\0' ? "cannot open display: " + std::string(name) : "cannot open display";
}

int App::run(int argc, char** argv) {
  (void)argc;
  limit_page_engine_memory();
  gtk_init(nullptr, nullptr);
  trace_startup("gtk-ready");
  impl_->gapp = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->gapp, "activate", G_CALLBACK(on_activate), impl_.get());
  g_unix_signal_add(SIGTERM, on_unix_signal, impl_.get());
  g_unix_signal_add(SIGINT, on_unix_signal, impl_.get());
  // The second start's arguments are not used: only the program name is handed on.
  char* args[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(impl_->gapp), 1, args);
  if (status == 0) status = impl_->exit_code;
  return status;
}

void trace_startup(std::string_view label) {
  static const char* path = std::getenv("OSTREL_STARTUP_TRACE");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%.*s %lld\n", static_cast<int>(label.size()), label.data(),
                 static_cast<long long>(g_get_real_time()));
    std::fclose(f);
  }
}

void App::run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_fn, new std::function<void()>(std::move(fn)), free_fn);
}

void App::emit(std::string_view event, const Json& payload) {
  Json msg = {{"event", std::string(event)}, {"payload", payload}};
  run_on_main([this, msg = std::move(msg)] { impl_->emit_js("__event", msg); });
}

std::string first_load_script(const Json& data) {
  // ASCII-only JSON is a valid script expression.
  return "window.ostrelFirstAnswers = " + data.dump(-1, ' ', true, Json::error_handler_t::replace) + ";";
}

void App::set_first_load_data(const Json& data) {
  if (impl_->view == nullptr || impl_->first_load_script != nullptr || !data.is_object()) return;
  const std::string source = first_load_script(data);
  impl_->first_load_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(impl_->view), impl_->first_load_script);
}

void App::set_theme(Theme theme) {
  run_on_main([this, theme] {
    impl_->theme = theme;
    if (impl_->window) impl_->apply_theme_now();
  });
}

void App::exit(int code) {
  run_on_main([this, code] { impl_->request_exit(code); });
}

GtkWindow* App::main_window() const { return impl_->window; }
WebKitWebView* App::web_view() const { return impl_->view; }

bool App::shows_own_page() const { return impl_->view && is_own_uri(webkit_web_view_get_uri(impl_->view)); }

void App::focus_main_window() {
  GtkWindow* w = impl_->window;
  if (!w || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

void App::toggle_maximize() {
  GtkWindow* w = impl_->window;
  if (!w) return;
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w); else gtk_window_maximize(w);
}

void App::start_dragging() {
  GtkWindow* w = impl_->window;
  if (!w) return;
  gtk_window_begin_move_drag(w, static_cast<gint>(impl_->press_button), impl_->press_x, impl_->press_y, impl_->press_time);
}

double App::scale_factor() const {
  if (!impl_->window) return 1.0;
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(impl_->window));
  return s > 0 ? static_cast<double>(s) : 1.0;
}

namespace {

struct ChooserJob {
  std::function<void(std::optional<std::vector<DialogEntry>>)> many;
  std::function<void(std::optional<DialogEntry>)> one;
  std::function<void(GtkFileChooser*, bool accepted)> ended;  // before the answer is delivered
};

DialogEntry entry_of(GFile* f) {
  DialogEntry e;
  gchar* uri = g_file_get_uri(f);
  if (uri) {
    e.uri = uri;
    g_free(uri);
  }
  gchar* path = g_file_get_path(f);
  if (path) {
    e.path = std::string(path);
    g_free(path);
  }
  return e;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<ChooserJob*>(data);
  if (job->ended) job->ended(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    std::vector<DialogEntry> entries;
    for (GSList* l = files; l; l = l->next) {
      entries.push_back(entry_of(G_FILE(l->data)));
    }
    g_slist_free_full(files, g_object_unref);
    if (job->many) job->many(std::move(entries));
    else if (job->one) job->one(entries.empty() ? std::nullopt : std::optional<DialogEntry>(entries.front()));
  } else {
    if (job->many) job->many(std::nullopt);
    else if (job->one) job->one(std::nullopt);
  }
  delete job;
  g_object_unref(dialog);
}

ChooserJob* new_job_many(std::function<void(std::optional<std::vector<DialogEntry>>)> f) {
  auto* j = new ChooserJob;
  j->many = std::move(f);
  return j;
}
ChooserJob* new_job_one(std::function<void(std::optional<DialogEntry>)> f) {
  auto* j = new ChooserJob;
  j->one = std::move(f);
  return j;
}

// Scripted dialogs for end-to-end runs: with --automation, OSTREL_AUTOMATION_DIALOGS may name a
// JSON object keyed by dialog ("pickFiles", "pickFolders", "pickFolder", "saveFile", "confirm"),
// read afresh at each dialog. The answer of `op`; none when dialogs are not scripted, JSON null
// when the key is missing or the file cannot be read (a cancelled dialog).
std::optional<Json> scripted_answer(const ShellConfig& config, const char* op) {
  if (!config.automation) return std::nullopt;
  const char* file = std::getenv("OSTREL_AUTOMATION_DIALOGS");
  if (file == nullptr || *file == '\0') return std::nullopt;
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(file, &text, &len, nullptr)) return Json(nullptr);
  auto doc = parse_json_text<Json>(std::string_view(text, len), JsonTextOptions{.max_depth = kMaxMessageDepth});
  g_free(text);
  if (!doc || !doc->is_object() || !doc->contains(op)) return Json(nullptr);
  return (*doc)[op];
}

std::optional<DialogEntry> scripted_entry(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  DialogEntry e;
  e.path = v.get<std::string>();
  gchar* uri = g_filename_to_uri(e.path->c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    e.uri = uri;
    g_free(uri);
  }
  return e;
}

std::optional<std::vector<DialogEntry>> scripted_entries(const Json& v) {
  if (auto one = scripted_entry(v)) return std::vector<DialogEntry>{std::move(*one)};
  if (!v.is_array()) return std::nullopt;
  std::vector<DialogEntry> out;
  for (const auto& item : v)
    if (auto e = scripted_entry(item)) out.push_back(std::move(*e));
  return out;
}

bool is_folder(const std::string& p) { return !p.empty() && g_file_test(p.c_str(), G_FILE_TEST_IS_DIR); }

void add_filter(GtkFileChooser* chooser, const std::pair<std::string, std::vector<std::string>>& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.first.c_str());
  for (const auto& ext : f.second) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
  gtk_file_chooser_add_filter(chooser, filter);
}

}  // namespace

// Opens the chooser in its folder, tracks it as the open one and, when it is accepted, keeps the
// folder it showed for the next chooser of the same title.
void App::show_chooser(GtkFileChooserNative* d, const std::string& title, const std::string& start, void* job_ptr) {
  auto* job = static_cast<ChooserJob*>(job_ptr);
  std::string folder;
  if (auto it = impl_->chooser_folders.find(title); it != impl_->chooser_folders.end() && is_folder(it->second)) {
    folder = it->second;
  } else if (is_folder(start)) {
    folder = start;
  } else {
    folder = home_folder().string();
  }
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
  Impl* impl = impl_.get();
  job->ended = [impl, title, d](GtkFileChooser* chooser, bool accepted) {
    if (impl->open_chooser == d) impl->open_chooser = nullptr;
    if (!accepted) return;
    if (gchar* shown = gtk_file_chooser_get_current_folder(chooser)) {
      impl->chooser_folders[title] = shown;
      g_free(shown);
    }
  };
  g_signal_connect(d, "response", G_CALLBACK(on_chooser_response), job);
  impl_->open_chooser = d;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

std::optional<std::string> App::open_chooser_folder() const {
  if (impl_->open_chooser == nullptr) return std::nullopt;
  gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(impl_->open_chooser));
  if (shown == nullptr) return std::nullopt;
  std::string out(shown);
  g_free(shown);
  return out;
}

void App::cancel_open_chooser() {
  GtkFileChooserNative* d = impl_->open_chooser;
  if (d == nullptr) return;
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
  g_signal_emit_by_name(d, "response", GTK_RESPONSE_CANCEL);
}

void App::pick_folders(const std::string& title, bool multiple, const std::string& start,
                       std::function<void(std::optional<std::vector<DialogEntry>>)> done) {
  if (auto scripted = scripted_answer(config_, multiple ? "pickFolders" : "pickFolder")) {
    auto entries = scripted_entries(*scripted);
    if (entries && !multiple && entries->size() > 1) entries->resize(1);
    return done(std::move(entries));
  }
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), impl_->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                        nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple);
  show_chooser(d, title, start, new_job_many(std::move(done)));
}

void App::pick_files(const std::string& title,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
                     const std::string& start, std::function<void(std::optional<std::vector<DialogEntry>>)> done) {
  if (auto scripted = scripted_answer(config_, "pickFiles")) return done(scripted_entries(*scripted));
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), impl_->window, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                        nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
  for (const auto& f : filters) add_filter(GTK_FILE_CHOOSER(d), f);
  show_chooser(d, title, start, new_job_many(std::move(done)));
}

void App::save_file(const std::string& title, const std::string& suggested_name,
                    const std::pair<std::string, std::vector<std::string>>& filter, const std::string& start,
                    std::function<void(std::optional<DialogEntry>)> done) {
  if (auto scripted = scripted_answer(config_, "saveFile")) return done(scripted_entry(*scripted));
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), impl_->window, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                        nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested_name.c_str());
  if (!filter.first.empty()) add_filter(GTK_FILE_CHOOSER(d), filter);
  show_chooser(d, title, start, new_job_one(std::move(done)));
}

namespace {
void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<std::function<void(bool)>*>(data);
  (*done)(response == GTK_RESPONSE_ACCEPT);
  delete done;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}
}  // namespace

void App::confirm(const std::string& title, const std::string& message, const std::string& confirm_label,
                  const std::string& cancel_label, std::function<void(bool)> done) {
  if (auto scripted = scripted_answer(config_, "confirm")) return done(scripted->is_boolean() && scripted->get<bool>());
  GtkWidget* d = gtk_message_dialog_new(impl_->window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  g_signal_connect(d, "response", G_CALLBACK(on_confirm_response), new std::function<void(bool)>(std::move(done)));
  gtk_widget_show_all(d);
}

}  // namespace ostrel::shell
