// The page's messages to the bridge: read (long ones on worker threads, within the budget of
// bytes being taken in), checked for the bridge's token, handed to the shell's own commands or the
// program's, and answered through the script message's reply or a callback channel.
#include <glib.h>
#include <malloc.h>
#include <sys/random.h>

#include <cstring>
#include <variant>

#include "platform/base/secret.hpp"
#include "platform/base/secret_json.hpp"
#include "platform/shell/shell_impl.hpp"

namespace ostrel::shell {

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

namespace {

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


}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  impl_of(data)->handle_message(value, reply);
  return TRUE;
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

}  // namespace ostrel::shell
