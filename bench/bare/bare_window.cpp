// A bare WebKitGTK window: the floor under the program's first paint. The same web context
// settings as the program's window (cache model, sandbox where bubblewrap is installed, no GL
// compositing under software GL, automation for WebKitWebDriver) and a window of the same size
// showing a static page from a custom scheme, which marks "bare:drawn" at its first frame.
// Built by bench/bare/build.sh for bench/startup.sh, frame_cost.sh and key_cost.sh (not part of
// the CMake build: it links nothing of the program).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare</title>
<style>body{margin:0;font:13px system-ui,sans-serif;display:flex;height:100vh}
nav{width:240px;border-right:1px solid #ddd;padding:8px}main{flex:1;padding:8px}</style></head>
<body><nav aria-label="Sidebar"><div>Bench S3</div><div>Bench archive</div></nav><main>Choose a connection</main>
<script>requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("bare:drawn")));</script>
</body></html>)";

GtkWidget* g_view = nullptr;

bool software_gl() {
  const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  return soft != nullptr && *soft != '\0' && std::strcmp(soft, "0") != 0 && g_ascii_strcasecmp(soft, "false") != 0;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(body);
}

WebKitWebView* on_automation_create(WebKitAutomationSession*, gpointer) { return WEBKIT_WEB_VIEW(g_view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Bare");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (g_file_test("/usr/bin/bwrap", G_FILE_TEST_IS_EXECUTABLE)) webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  g_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                   automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(g_view));
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (software_gl()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), "bare://localhost/index.html");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), g_view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(g_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
