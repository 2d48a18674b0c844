#include "lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <gio/gio.h>

#include "commands/dispatch.hpp"
#include "core/logging.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "security/grants.hpp"
#include "shell_adapters.hpp"
#include "commands/state.hpp"
#include "platform/base/core_dumps.hpp"
#include "platform/base/home.hpp"
#include "storage/db.hpp"
#include "storage/fsutil.hpp"
#include "storage/settings.hpp"
#include "transfers/control.hpp"
#include "aws/client.hpp"
#include "credentials/keyring.hpp"
#include "commands/automation.hpp"
#include "commands/aws_cli.hpp"
#include "commands/browse.hpp"
#include "commands/browse_search.hpp"
#include "commands/connection.hpp"
#include "commands/import_export.hpp"
#include "commands/profiles.hpp"
#include "commands/settings.hpp"
#include "commands/app.hpp"
#include "app_control.hpp"
#include "platform/update/updater.hpp"
#include "commands/transfer_copies.hpp"
#include "commands/transfer_conflicts.hpp"
#include "commands/transfer_downloads.hpp"
#include "commands/transfer_queue.hpp"
#include "commands/transfer_uploads.hpp"
#include "commands/program_commands.hpp"
#include "transfers/manager.hpp"
#include "transfers/ops.hpp"

namespace ostrel {

using commands::AppContext;
using commands::AppState;
using commands::Args;
using commands::CommandFn;
using commands::CommandOutcome;
using commands::CommandTable;
using commands::dispatch_invoke;
using commands::InvokeRequest;
using commands::PendingImports;
using commands::register_program_commands;
using commands::RunningSearches;
using commands::register_automation_commands;
using commands::ShellServices;

using transfers::kTransfersEvent;
using transfers::make_s3_job_executor;
using transfers::retry_delay;
using transfers::start_transfer_manager;
using transfers::TransferManagerHooks;
using transfers::TransferEvent;

using storage::AppSettings;
using storage::create_private_folder;
using storage::load_settings;
using storage::open_database;

using core::ErrorCode;
using core::fail;
using core::file_system_error;
using core::init_logging;
using core::kLogTarget;
using core::log_error;
using core::log_warn;
using core::new_app_error;
using core::Result;
using core::Status;

using aws::new_client_registry;
using aws::set_client_registry_hooks;


using credentials::init_credential_store;
using credentials::KeyringStore;
using credentials::CredentialStore;


using security::PathGrants;
using security::path_text;

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "com.quarvel.ostrel";
constexpr const char* kVersion = "0.2.0";

std::mutex g_state_m;
std::shared_ptr<AppState> g_state;
std::vector<std::string> g_restart_args;  // the command line after the program name

// Build settings of the self-update service (see CMakeLists.txt).
#ifndef OSTREL_UPDATE_ENDPOINT
#define OSTREL_UPDATE_ENDPOINT "https://releases.quarvel.com/releases/update.json"
#endif
#ifndef OSTREL_UPDATE_PUBKEY
#define OSTREL_UPDATE_PUBKEY ""
#endif

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_program_commands(t);
    return t;
  }();
  return table;
}

std::uint64_t pending_transfers(const AppState& state) {
  return state.transfers ? state.transfers->pending_count() : 0;
}

void emit_quit_requested(shell::App& app, std::uint64_t pending) { app.emit("ostrel://quit-requested", Json(pending)); }

// XDG base folder: the variable when it holds an absolute path, else `fallback` in the home folder.
Result<fs::path> xdg_home(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const fs::path home = home_folder();
  if (home.empty()) return fail(new_app_error(ErrorCode::Io, "No home folder could be found."));
  return home / fallback;
}

Status create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // The system's own reason, then the folder it concerns.
  if (ec) return fail(file_system_error(ec, ec.message() + " [" + p.string() + "]"));
  return {};
}

struct ContextJob {
  bool automation = false;
  std::optional<shell::ShellConfig> config;
  bool failed = false;
};

void* context_entry(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->config = build_context(job->automation);
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

const CommandTable& program_commands(bool automation) {
  if (!automation) return command_table();
  static const CommandTable with_automation = [] {
    CommandTable t = command_table();
    register_automation_commands(t);
    return t;
  }();
  return with_automation;
}

std::string credential_service_name() { return kIdentifier; }

std::vector<unsigned char> window_icon_rgba() {
  // A rounded blue tile with a light ring: drawn once, kept uncompressed.
  constexpr int n = 32;
  std::vector<unsigned char> px(n * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
      double r = std::sqrt(dx * dx + dy * dy);
      unsigned char* q = &px[(y * n + x) * 4];
      bool corner = (x < 4 || x > n - 5) && (y < 4 || y > n - 5) &&
                    std::hypot(x + 0.5 - (x < 4 ? 4 : n - 4), y + 0.5 - (y < 4 ? 4 : n - 4)) > 4;
      if (corner) continue;
      bool ring = r > 7 && r < 11;
      q[0] = ring ? 235 : 37;
      q[1] = ring ? 242 : 99;
      q[2] = ring ? 255 : 235;
      q[3] = 255;
    }
  }
  return px;
}

shell::ShellConfig build_context(bool automation) {
  shell::ShellConfig c;
  c.identifier = kIdentifier;
  c.product_name = "Ostrel";
  c.version = kVersion;
  c.window.label = "main";
  c.window.page = "index.html";
  c.window.title = "Ostrel";
  c.window.width = 1280;
  c.window.height = 820;
  c.window.min_width = 920;
  c.window.min_height = 560;
  c.window.center = true;
  c.window.icon_size = 32;
  c.window.icon_rgba = window_icon_rgba();
  // The stylesheet's background and foreground tokens of each theme, in sRGB.
  c.window.light = {"#ffffff", "#17181b"};
  c.window.dark = {"#151618", "#eaebed"};
  std::string origin(shell::kOrigin);
  c.csp = {
      {"base-uri", {"'none'"}},
      {"connect-src", {"ipc:", origin}},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"frame-src", {"blob:"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"media-src", {"'self'", "blob:"}},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
  c.window_state_file = ".window-state.json";
  c.automation = automation;
  c.package = {"Ostrel", kVersion, "Quarvel",
               "Ostrel \u2014 a fast, secure desktop client for Amazon S3 and S3-compatible storage", "ostrel"};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {OSTREL_UPDATE_ENDPOINT};
  c.updater.pubkey = OSTREL_UPDATE_PUBKEY;
  c.updater.require_signed_version = true;
  c.updater.windows_install_mode = "passive";
#ifdef NDEBUG
  c.developer_extras = false;
#else
  c.developer_extras = true;
#endif
  return c;
}

std::shared_ptr<AppState> registered_state() {
  std::lock_guard lock(g_state_m);
  return g_state;
}

// The first screen's answers (the settings, the connections, the saved places), handed to the
// page with its first load so that it draws them without asking. A command that fails is left
// out: the page asks it and shows the failure.
Json first_screen_answers(AppState& state) {
  Json out = Json::object();
  for (const char* name : {"get_settings", "list_profiles", "list_locations"}) {
    const CommandFn* fn = command_table().find(name);
    if (fn == nullptr) continue;
    const Json none = Json::object();
    try {
      CommandOutcome r = (*fn)(state, Args(name, none));
      if (r && std::holds_alternative<Json>(*r)) out[name] = std::get<Json>(std::move(*r));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::optional<std::string> setup_app(shell::App& app) {
  auto build = [&]() -> Result<std::shared_ptr<AppState>> {
    fs::path data_dir = TRY(xdg_home("XDG_DATA_HOME", ".local/share")) / kIdentifier;
    fs::path cache_dir = TRY(xdg_home("XDG_CACHE_HOME", ".cache")) / kIdentifier;
    TRY_VOID(create_private_folder(data_dir));
    TRY_VOID(create_folder(cache_dir));
    {
      // remove_all removes a symbolic link itself, never what it points to.
      std::error_code ignored;
      fs::remove_all(cache_dir / "opened", ignored);
    }
    auto db = TRY(open_database(data_dir / "ostrel.db"));
    if (auto k = init_credential_store(); !k) {
      log_error(kLogTarget, "system credential store unavailable", {{"error", k.error().message}});
    }
    std::shared_ptr<CredentialStore> credentials = std::make_shared<KeyringStore>(credential_service_name());
    auto clients = new_client_registry(db, credentials);
    // Profile edits and deletions drop the profile's cached clients through these hooks.
    set_client_registry_hooks(clients);
    AppSettings settings;
    {
      auto lock = db->lock();
      settings = TRY(load_settings(lock.conn()));
    }
    auto state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->cache_dir = cache_dir;
    state->downloads_dir = commands::xdg_download_dir();
    state->db = db;
    state->credentials = credentials;
    state->clients = clients;
    state->grants = std::make_shared<PathGrants>();
    state->searches = std::make_shared<RunningSearches>();
    state->scans = std::make_shared<CancelRegistry>();
    state->image_previews = std::make_shared<CancelRegistry>();
    state->pending_imports = std::make_shared<PendingImports>();
    // Choosers open in the download folder of the settings as they are now, else the user's
    // Downloads folder, until one of their kind has been used.
    state->dialogs = std::make_shared<GtkDialogs>(app, [db, downloads = state->downloads_dir]() -> fs::path {
      auto lock = db->lock();
      if (auto s = load_settings(lock.conn()); s && s->download_dir && !s->download_dir->empty()) {
        return fs::path(*s->download_dir);
      }
      return downloads.value_or(fs::path());
    });
    state->shell = std::make_shared<GtkShellServices>(app);
    {
      auto ctx = std::make_shared<AppContext>();
      ctx->product_name = app.config().product_name;
      ctx->version = app.config().version;
      ctx->shell_version = std::string(shell::kShellVersion);
      ctx->updater = app.config().updater;
      ctx->program_path = update::running_program_path();
      state->control = std::make_shared<DesktopControl>(&app, ctx->program_path, g_restart_args);
      state->app = std::move(ctx);
    }
    // The transfer manager: its events go to the page, one at a time (the page acknowledges each
    // once it has drawn it); its workers run the S3 data paths.
    std::weak_ptr<ShellServices> events = state->shell;
    TransferManagerHooks paced;
    paced.acked_events = true;
    state->transfers = start_transfer_manager(
        clients, settings.transfers,
        [events](const TransferEvent& e) {
          if (auto shell = events.lock()) shell->emit(kTransfersEvent, json_write(e));
        },
        make_s3_job_executor([](ErrorCode code, std::uint32_t attempt) { return retry_delay(code, attempt); }),
        std::move(paced));

    std::vector<fs::path> roots;
    if (settings.download_dir && !settings.download_dir->empty()) roots.emplace_back(*settings.download_dir);
    if (state->downloads_dir) roots.push_back(*state->downloads_dir);
    for (const auto& root : roots) {
      if (auto r = state->grants->grant_download_folder(root); !r) {
        log_warn(kLogTarget, "download folder unavailable", {{"error", r.error().message}});
      }
    }
    {
      std::lock_guard lock(g_state_m);
      g_state = state;
    }
    state->shell->apply_theme(storage::to_string(settings.theme));
    app.set_first_load_data(first_screen_answers(*state));
    return state;
  };
  auto r = build();
  if (!r) return r.error().message;
  return std::nullopt;
}

bool hold_close(shell::App& app, AppState& state) {
  if (pending_transfers(state) == 0) return false;
  if (state.quit_confirmed.load()) return false;
  emit_quit_requested(app, pending_transfers(state));
  return true;
}

bool hold_exit(shell::App& app, AppState& state, std::optional<int> code) {
  if (code) return false;
  return hold_close(app, state);
}

bool end_orderly(std::shared_ptr<AppState> state) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return true;
  // As "Cancel transfers and quit": every transfer cancelled (uploads aborted on the server,
  // partial files removed), at most ten seconds' wait for them, then the exit. Off the main loop,
  // which serves the exit.
  std::thread([state = std::move(state)] { (void)commands::request_quit(*state, true); }).detach();
  return true;
}

Json drag_event_payload(const shell::DragInfo& info, AppState& state) {
  double scale = info.scale > 0 ? info.scale : 1.0;
  Json out = Json::object();
  switch (info.kind) {
    case shell::DragInfo::Kind::Enter: {
      out["type"] = "enter";
      Json paths = Json::array();
      for (const auto& p : info.paths) paths.push_back(path_text(fs::path(p)));
      out["paths"] = std::move(paths);
      break;
    }
    case shell::DragInfo::Kind::Over:
      out["type"] = "over";
      break;
    case shell::DragInfo::Kind::Drop: {
      out["type"] = "drop";
      Json paths = Json::array();
      for (const auto& p : info.paths) {
        if (state.grants) {
          if (auto r = state.grants->grant_path(fs::path(p))) paths.push_back(path_text(*r));
        }
      }
      out["paths"] = std::move(paths);
      break;
    }
    case shell::DragInfo::Kind::Leave:
      out["type"] = "leave";
      return out;
  }
  out["x"] = info.x / scale;
  out["y"] = info.y / scale;
  return out;
}

int run(int argc, char** argv) {
  // The command schema, for the page's checks: printed without a window.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-command-schema") == 0) {
      std::fputs((core::json_dump_pretty(commands::command_schema(command_table())) + "\n").c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  shell::trace_startup("main");
  init_logging();
  // Before any secret is in memory and before the web view starts its processes (they inherit
  // the core size limit).
  if (!core_dumps_requested(std::getenv(kAllowCoreDumpsVariable)) && !turn_off_core_dumps()) {
    log_warn(kLogTarget, "core dumps could not be turned off", {});
  }
  if (std::getenv("AWS_EC2_METADATA_DISABLED") == nullptr) setenv("AWS_EC2_METADATA_DISABLED", "true", 0);

  bool automation = false;
  for (int i = 1; i < argc; ++i) g_restart_args.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }

  // Shell services in their order: single instance (GtkApplication uniqueness, focus_main_window
  // below), saved window state (".window-state.json") and native dialogs are part of the shell;
  // the self-update settings reach the commands through the app context that setup_app builds.
  shell::Hooks hooks;
  hooks.second_instance = [](shell::App& app) { app.focus_main_window(); };
  hooks.setup = [](shell::App& app) { return setup_app(app); };
  // The old page's image decode is ended with it.
  hooks.page_committed = [](shell::App&) {
    auto s = registered_state();
    if (s && s->image_previews) s->image_previews->cancel_all();
  };
  hooks.close_requested = [](shell::App& app) {
    auto s = registered_state();
    return s ? hold_close(app, *s) : false;
  };
  hooks.drag = [](shell::App& app, shell::DragInfo info) {
    auto s = registered_state();
    if (s) app.emit("ostrel://drag", drag_event_payload(info, *s));
  };
  hooks.invoke = [automation](shell::App&, shell::InvokeCall call) {
    auto s = registered_state();
    if (!s) return false;
    InvokeRequest req;
    req.command = std::move(call.command);
    req.args = std::move(call.args);
    req.responder = make_responder(call.reply);
    req.window_label = call.window_label;
    req.open_channel = make_channel_factory(call.open_channel);
    return dispatch_invoke(program_commands(automation), *s, std::move(req));
  };
  hooks.exit_requested = [](shell::App& app, std::optional<int> code) {
    auto s = registered_state();
    return s ? hold_exit(app, *s, code) : false;
  };
  hooks.end_requested = [](shell::App&) {
    auto s = registered_state();
    return s ? end_orderly(std::move(s)) : false;
  };

  // The shell configuration is built on its own thread with an 8 MiB stack.
  ContextJob job;
  job.automation = automation;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, context_entry, &job); rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_setname_np(thread, "context creatio");  // names are at most 15 characters
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed || !job.config) {
    std::fprintf(stderr, "the generated shell context failed during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  if (!g_application_id_is_valid(job.config->identifier.c_str())) {
    std::fprintf(stderr, "error while building Ostrel: invalid application identifier\n");
    std::fflush(stderr);
    std::_Exit(101);
  }

  static shell::App app(std::move(*job.config), std::move(hooks));
  if (auto err = app.open_display()) {
    std::fprintf(stderr, "error while building Ostrel: %s\n", err->c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  int status = app.run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // The run loop has ended: the process ends here, without unwinding worker threads.
  std::_Exit(status);
}

}  // namespace ostrel
