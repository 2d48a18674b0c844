// The desktop shell: one GTK window with one WebKit web view showing the embedded front end,
// the page bridge (invoke with reply, callback channels, events), single instance, saved window
// state, theme, file drops and native dialogs; a page whose web process ended is loaded again.
//
// Threads: run() and every hook run on the main thread. Reply, PageChannel, App::emit,
// App::set_theme, App::exit and App::run_on_main may be called from any thread; they hand
// their work to the GTK main context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/assets.hpp"
#include "platform/update/settings.hpp"

typedef struct _GtkFileChooserNative GtkFileChooserNative;
typedef struct _WebKitWebView WebKitWebView;

namespace ostrel::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kScheme = "ostrel";
inline constexpr std::string_view kOrigin = "ostrel://localhost";
// The version of this desktop shell layer.
inline constexpr std::string_view kShellVersion = "0.2.0";

// The package information of the start-up record.
struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The page's own colours in one theme (CSS colours, "#rrggbb").
struct ThemeColors {
  std::string background;
  std::string foreground;
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  int icon_size = 0;
  std::vector<unsigned char> icon_rgba;  // icon_size * icon_size * 4 bytes
  // The page's colours in the light and the dark theme: the window and the web view are drawn in
  // the background of the theme in use before the page draws, and the shell's own pages use them.
  ThemeColors light{"#ffffff", "#000000"};
  ThemeColors dark{"#000000", "#ffffff"};
};

struct ShellConfig {
  std::string identifier;     // application id; also the folder of the window-state file
  std::string product_name;
  std::string version;
  WindowConfig window;
  CspDirectives csp;
  std::string window_state_file = ".window-state.json";
  bool automation = false;     // allow WebDriver sessions (explicit flag only)
  bool developer_extras = false;
  PackageInfo package;
  std::vector<std::string> bundle_icons;  // icon files, relative to the project folder
  update::Settings updater;               // the self-update settings
};

// The one answer of an invoke call. Exactly one answer reaches the page; a Reply dropped
// unanswered rejects with a text.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve_json(std::string json_text) = 0;
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual void reject_json(std::string json_text) = 0;
  virtual void reject_text(std::string text) = 0;
};

// A callback channel the page created: messages arrive in order, exactly once; close() sends
// the end marker. Sends after close are dropped.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void send(std::string json_text) = 0;
  virtual void close() = 0;
};

struct InvokeCall {
  std::string command;
  Json args = Json::object();
  std::shared_ptr<Reply> reply;
  std::string window_label;
  // The channel the page passed as `value`; nullptr when it is no channel reference.
  std::function<std::shared_ptr<PageChannel>(const Json& value)> open_channel;
};

struct DragInfo {
  enum class Kind { Enter, Over, Drop, Leave } kind = Kind::Over;
  std::vector<std::string> paths;  // Enter, Drop: local paths as dragged
  double x = 0;                    // device pixels
  double y = 0;
  double scale = 1.0;              // the window's scale factor
};

enum class Theme { System, Light, Dark };

class App;

struct Hooks {
  // Runs once, after the window exists and before the page loads; an error text stops start-up.
  std::function<std::optional<std::string>(App&)> setup;
  // A command that is not the shell's own; false: unknown name.
  std::function<bool(App&, InvokeCall)> invoke;
  // True holds back the close of the window.
  std::function<bool(App&)> close_requested;
  // True holds back an exit; `code` is set for an explicit exit.
  std::function<bool(App&, std::optional<int> code)> exit_requested;
  // The program is to end without asking the page: a termination signal (SIGTERM, SIGINT,
  // SIGHUP) or a close of the shell's own stopped page. True: the hook ends it in its own time
  // through App::exit; false or unset: it ends now. After the first signal a second one ends the
  // process at once.
  std::function<bool(App&)> end_requested;
  std::function<void(App&, DragInfo)> drag;
  // The running instance's answer to a second start.
  std::function<void(App&)> second_instance;
  // A page was committed in the window (a load or a reload): the old page's work is unwanted.
  std::function<void(App&)> page_committed;
};

struct DialogEntry {
  std::optional<std::string> path;  // set when the item is a local file
  std::string uri;
};

class App {
 public:
  App(ShellConfig config, Hooks hooks);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the toolkit on the display; the shell's description of the failure when there is no
  // display it can open. run() does it too; called first, start-up can report the failure itself.
  std::optional<std::string> open_display();
  // Runs the application; answers the exit status. A second start hands over to the running
  // instance and answers 0.
  int run(int argc, char** argv);

  const ShellConfig& config() const { return config_; }
  const Hooks& hooks_for_impl() const { return hooks_; }

  void run_on_main(std::function<void()> fn);
  void emit(std::string_view event, const Json& payload);
  // Answers the page's first load starts with, so that its first screen needs no round trip:
  // `window.ostrelFirstAnswers` holds DATA (an object) before the page's script runs. Only the
  // first load sees them. Main thread, before the page is served (the setup hook).
  void set_first_load_data(const Json& data);
  // Called from the setup hook (the main thread), it takes effect at once: the window and the web
  // view take the theme's background before the page draws its first frame.
  void set_theme(Theme theme);
  void exit(int code);

  // Main thread only.
  WebKitWebView* web_view() const;
  bool shows_own_page() const;
  // Un-minimizes and focuses "main"; a hidden window stays hidden.
  void focus_main_window();
  void toggle_maximize();
  void start_dragging();
  double scale_factor() const;

  // Native dialogs (main thread). A cancelled chooser answers nullopt. With automation on and
  // OSTREL_AUTOMATION_DIALOGS naming a JSON file, no dialog opens: each answers from that file,
  // read afresh, by its key "pickFolders" / "pickFolder" / "pickFiles" (paths), "saveFile" (a
  // path) or "confirm" (a boolean); a missing key or null is a cancelled dialog.
  // Each file chooser opens in a folder, never in the toolkit's recent files: the folder it showed
  // when a chooser of the same title was last accepted, else `start`, else the home folder (each
  // only while it is a folder).
  void pick_folders(const std::string& title, bool multiple, const std::string& start,
                    std::function<void(std::optional<std::vector<DialogEntry>>)> done);
  void pick_files(const std::string& title, const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
                  const std::string& start, std::function<void(std::optional<std::vector<DialogEntry>>)> done);
  void save_file(const std::string& title, const std::string& suggested_name,
                 const std::pair<std::string, std::vector<std::string>>& filter, const std::string& start,
                 std::function<void(std::optional<DialogEntry>)> done);
  // The folder the open file chooser shows; none when no chooser is open (or it shows none).
  std::optional<std::string> open_chooser_folder() const;
  // Cancels the open file chooser, as its Cancel button would.
  void cancel_open_chooser();
  void confirm(const std::string& title, const std::string& message, const std::string& confirm_label,
               const std::string& cancel_label, std::function<void(bool)> done);

  struct Impl;
  Impl& impl_for_shell() { return *impl_; }

 private:
  void show_chooser(GtkFileChooserNative* dialog, const std::string& title, const std::string& start, void* job);
  ShellConfig config_;
  Hooks hooks_;
  std::unique_ptr<Impl> impl_;
};

// Start-up trace: when OSTREL_STARTUP_TRACE names a file, appends "<label> <microseconds since
// the epoch>" to it (one line each; the start-up benchmark reads it). Does nothing otherwise.
void trace_startup(std::string_view label);

// The document-start script that gives the first load DATA as `window.ostrelFirstAnswers`: ASCII
// only (every other character escaped, text that is not UTF-8 replaced), so no text in DATA can
// end the expression.
std::string first_load_script(const Json& data);

}  // namespace ostrel::shell
