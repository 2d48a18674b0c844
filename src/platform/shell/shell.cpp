#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <signal.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/shell/bridge_script.hpp"
#include "platform/shell/page_restart.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/window_press_script.hpp"

namespace ostrel::shell {
namespace {

// Installed at document start in every frame: a sub-frame of the page's origin closes the top
// frame's bridge before any script of its own runs. In frames of another origin the access
// throws.
constexpr const char* kFrameScript = R"JS((function () {
  if (window === window.top) return;
  try { const b = window.top.ostrelBridge; if (b) b.__frame(); } catch (e) { /* another origin */ }
})();)JS";

std::string bridge_script(const std::string& token) {
  return std::string(kBridgeScript) + "(\"" + token + "\", " + std::to_string(kMaxMessageBytes) + ", " +
         std::to_string(kMaxEventNameBytes) + ", " + kWindowPressScript + ");";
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

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kOrigin) + "/";
  return u.starts_with(prefix) || u == kOrigin;
}

std::string App::Impl::state_path() const {
  return config_dir_file(app->config().identifier, app->config().window_state_file);
}

namespace {

// Runs a std::function on the main context.
gboolean run_fn(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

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
  // Checked again when a load finishes: a load stopped at its start can still commit in the web
  // process, and the view may report the address it left until then.
  if (event == WEBKIT_LOAD_REDIRECTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->pending_bytes.clear();  // the old page cannot fetch them
    impl->input_order.forget_keys(InputOrderClock::now());  // nor acknowledge keys
    if (impl->app->hooks_for_impl().page_committed) impl->app->hooks_for_impl().page_committed(*impl->app);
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
  // The stopped page cannot ask the user: the window stays until the program has ended its work.
  if (impl->page_stopped && impl->app->hooks_for_impl().end_requested &&
      impl->app->hooks_for_impl().end_requested(*impl->app)) {
    return TRUE;
  }
  if (!impl->page_stopped && impl->app->hooks_for_impl().close_requested &&
      impl->app->hooks_for_impl().close_requested(*impl->app)) {
    return TRUE;
  }
  impl->save_state();
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = impl_of(data);
  disconnect_input_order(*impl);
  impl->window = nullptr;
  impl->view = nullptr;
  if (!impl->exiting) impl->request_exit(std::nullopt);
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

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

gboolean on_unix_signal(gpointer data) {
  auto* impl = impl_of(data);
  // A second signal takes the default action (the process ends at once), also while the main
  // loop is busy.
  for (int sig : kEndSignals) ::signal(sig, SIG_DFL);
  const auto& end = impl->app->hooks_for_impl().end_requested;
  if (!end || !end(*impl->app)) impl->app->exit(0);
  return G_SOURCE_REMOVE;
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
  connect_drops(*this);
  connect_input_order(*this);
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
  connect_window_state(*this);
  watch_desktop_scheme();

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
  for (int sig : kEndSignals) g_unix_signal_add(sig, on_unix_signal, impl_.get());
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

void App::exit(int code) {
  run_on_main([this, code] { impl_->request_exit(code); });
}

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

}  // namespace ostrel::shell
