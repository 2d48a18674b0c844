/*
 * Carries out the application-level commands: program information, opening links, checking for and
 * installing updates, restarting, quitting and copying secrets to the clipboard.
 * register_app_commands ties each command name to a function here and converts its Result into a
 * command answer. An update takes two steps that share state.pending_update: check_for_update
 * stores the release it found, and install_update takes it out again. Installing and quitting both
 * look at the pending transfers first and cancel them only when the caller has agreed.
 */
#include "commands/app.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "commands/opener.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/home.hpp"
#include "core/redact.hpp"
#include "credentials/keyring.hpp"
#include "credentials/store.hpp"
#include "platform/runtime/pool.hpp"
#include "platform/runtime/timer.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using storage::AppSettings;
using storage::DbLock;
using storage::load_settings;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;
using core::Status;

using credentials::credential_store_can_save;


using security::path_text;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMakerSite = "https://www.quarvel.com";
constexpr std::string_view kSsoDocs =
    "https://docs.aws.amazon.com/cli/latest/userguide/sso-configure-profile-token.html";

constexpr std::string_view kSignatureRejected =
    "The update was rejected because its signature could not be verified. It was not installed.";
constexpr std::string_view kInstallFailed =
    "The update could not be downloaded or installed. Your current version is unchanged.";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The update handle's download and install, classified into the command's error.
AppError install_error(const std::string& text) {
  // The updater reports failures as text, so a rejected signature is recognised by the word in any
  // letter case. The full text is kept as the error's detail either way.
  const bool signature = ascii_lowered(text).find("signature") != std::string::npos;
  return new_app_error(ErrorCode::Update, signature ? kSignatureRejected : kInstallFailed).with_detail(text);
}

std::string pending_message(std::uint64_t n) {
  // One transfer gives "1 transfer is still running.", three give "3 transfers are still running."
  return std::to_string(n) + " transfer" + (n == 1 ? " is" : "s are") +
         " still running. Wait for them to finish or cancel them before updating.";
}

// Clears the installing flag when the install ends, however it ends.
struct InstallingGuard {
  // Held by reference, so the flag must outlive the guard. Create the guard only after setting the
  // flag oneself; otherwise a refused second install would clear the flag of the one still
  // running.
  std::atomic<bool>& flag;
  ~InstallingGuard() { flag.store(false); }
};

CommandOutcome from_status(Status s) {
  if (!s) return std::unexpected(std::move(s).error());
  return null_answer();
}

CommandOutcome from_json(Result<Json> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return json_answer(std::move(*r));
}

}  // namespace

// Callers pass a name and never an address, so the page can open only the links listed here. An
// unknown name gives none, which open_external reports as invalid input.
std::optional<std::string> external_link(std::string_view target) {
  if (target == "website" || target == "docs" || target == "security") return std::string(kProductPage);
  if (target == "releases") return std::string(kProductPage) + "#download";
  if (target == "contact") return std::string(kMakerSite) + "/#contact";
  if (target == "sso-docs") return std::string(kSsoDocs);
  return std::nullopt;
}

namespace {

// Built anew for each use from the current context. The error text says why the settings cannot be
// used, and check_for_update passes it on as detail.
std::expected<update::Updater, std::string> build_updater(const AppContext& ctx) {
  update::Options options;
  options.current_version = ctx.version;
  options.install_path = ctx.program_path;
  options.ca_file = ctx.updater_ca_file;
  return update::Updater::build(ctx.updater, std::move(options));
}

}  // namespace

// A trial build whose result is thrown away; no update check is made.
bool updater_configured(const AppContext* ctx) { return ctx && build_updater(*ctx).has_value(); }

Result<Json> app_info(AppState& state) {
  AppSettings settings;
  {
    // The lock covers only the reading of the settings and is released, also when that fails,
    // before the slower work below such as asking the credential store.
    DbLock lock = state.db->lock();
    settings = TRY(load_settings(lock.conn()));
  }
  const AppContext* ctx = state.app.get();
  Json out = Json::object();
  out["name"] = ctx ? ctx->product_name : std::string();
  out["version"] = ctx ? ctx->version : std::string();
  out["shellVersion"] = ctx ? ctx->shell_version : std::string();
  out["os"] = "linux";
  out["arch"] = std::string(kArch);
  out["dataDir"] = path_text(state.data_dir);
  out["credentialStore"] = state.credentials ? state.credentials->display_name() : std::string();
  out["credentialStoreAvailable"] = credential_store_can_save();
  out["website"] = std::string(kProductPage);
  // The folder chosen in the settings wins over the system's downloads folder; with neither, the
  // field is null.
  if (settings.download_dir) {
    out["defaultDownloadDir"] = *settings.download_dir;
  } else if (state.downloads_dir) {
    out["defaultDownloadDir"] = path_text(*state.downloads_dir);
  } else {
    out["defaultDownloadDir"] = nullptr;
  }
  out["updaterConfigured"] = updater_configured(ctx);
  return out;
}

Status open_external(std::string_view target) {
  auto url = external_link(target);
  if (!url) return fail(new_app_error(ErrorCode::InvalidInput, "Unknown link."));
  // The launcher's message is passed on under the Internal code, as the link itself was known.
  if (auto r = launch_default_browser(*url); !r) {
    return fail(new_app_error(ErrorCode::Internal, r.error().message));
  }
  return {};
}

Result<Json> check_for_update(AppState& state) {
  constexpr std::string_view kNotConfigured = "The updater is not configured.";
  const AppContext* ctx = state.app.get();
  if (!ctx) return fail(new_app_error(ErrorCode::Update, kNotConfigured).with_detail("no updater settings"));
  auto updater = build_updater(*ctx);
  if (!updater) return fail(new_app_error(ErrorCode::Update, kNotConfigured).with_detail(updater.error()));
  auto found = updater->check();
  // The result has two layers: a failed check is an error here, while a successful check holding
  // no release means that the program is up to date.
  if (!found) {
    AppError e = new_app_error(ErrorCode::Update, "Could not check for updates. Check your connection and try again.")
                     .with_detail(found.error());
    // Marked retryable because the same check can succeed once the connection is back.
    e.retryable = true;
    return fail(std::move(e));
  }
  if (!*found) {
    std::lock_guard lock(state.pending_update.m);
    // Forgets a release found by an earlier check, so that install_update cannot install something
    // the latest check no longer offers.
    state.pending_update.release.reset();
    return Json(nullptr);
  }
  auto release = std::make_shared<update::Release>(std::move(**found));
  Json info = Json::object();
  info["version"] = release->version;
  info["currentVersion"] = release->current_version;
  info["notes"] = json_write(release->notes);
  // A release without a publication date gets a null date rather than failing the check.
  std::optional<std::string> date = release->pub_date ? update::release_date_text(*release->pub_date) : std::nullopt;
  info["date"] = json_write(date);
  {
    std::lock_guard lock(state.pending_update.m);
    // Stored last, because the move empties `release` and the fields above are read from it. The
    // lock is held only for the assignment.
    state.pending_update.release = std::move(release);
  }
  return info;
}

Status install_update(AppState& state, bool cancel_active_transfers, const std::function<void(const Json&)>& send) {
  const std::uint64_t pending = state.transfers ? state.transfers->pending_count() : 0;
  // Refused before anything changes: the found release stays stored, so the page can ask the user
  // and call again with the consent.
  if (pending > 0 && !cancel_active_transfers) return fail(new_app_error(ErrorCode::Conflict, pending_message(pending)));
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous calls
  // only one gets past this line.
  if (state.installing_update.exchange(true)) {
    return fail(new_app_error(ErrorCode::Conflict, "An update is already being installed."));
  }
  InstallingGuard guard{state.installing_update};
  std::shared_ptr<update::Release> release;
  {
    std::lock_guard lock(state.pending_update.m);
    // Taking the release out uses it up: after a failed install a new check is needed. It also
    // keeps the release alive for the install without holding the lock, even if another check runs
    // meanwhile.
    release = std::move(state.pending_update.release);
    state.pending_update.release.reset();
  }
  if (!release) return fail(new_app_error(ErrorCode::InvalidInput, "Check for updates first."));
  // Reached only with the caller's consent and a release in hand, so a call without a found update
  // does not cancel any transfers. The wait is limited to 20 seconds and its result is ignored, so
  // the install goes ahead either way.
  if (pending > 0) {
    state.transfers->cancel_all();
    (void)state.transfers->wait_until_idle(std::chrono::seconds(20));
  }
  bool started = false;
  std::uint64_t downloaded = 0;
  auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    // The started event waits for the first chunk, when the total size is passed in; the total may
    // be absent. Each progress event carries the running sum: chunks of 100 and 50 bytes report
    // 100 and then 150.
    if (!started) {
      started = true;
      send(Json{{"event", "started"}, {"contentLength", json_write(total)}});
    }
    downloaded += chunk;
    send(Json{{"event", "progress"}, {"downloaded", downloaded}});
  };
  // Tells the page that the download is over and the installation begins. No event marks the end;
  // the command's own answer does.
  auto on_finish = [&] { send(Json{{"event", "installing"}}); };
  auto done = update::download_and_install(*release, on_chunk, on_finish);
  if (!done) return fail(install_error(done.error()));
  return {};
}

Json request_quit(AppState& state, bool force) {
  auto answer = [](bool needs, std::uint64_t n) {
    return Json{{"needsConfirmation", needs}, {"activeTransfers", n}};
  };
  const std::uint64_t pending = state.transfers ? state.transfers->pending_count() : 0;
  // Only asks: nothing is cancelled, and the page is expected to call again with `force` once the
  // user agrees.
  if (pending > 0 && !force) return answer(true, pending);
  // Set before the transfers are stopped, so the confirmation already stands during the wait of up
  // to 10 seconds.
  state.quit_confirmed.store(true);
  if (pending > 0) {
    state.transfers->cancel_all();
    (void)state.transfers->wait_until_idle(std::chrono::seconds(10));
  }
  if (state.transfers) {
    // Runs without pending transfers too, so the transfer side is always cancelled and shut down
    // before the program is told to exit.
    state.transfers->cancel_all();
    state.transfers->shutdown();
  }
  if (state.control) state.control->exit(0);
  return answer(false, 0);
}

Status copy_sensitive(AppState& state, SecretString text, std::uint32_t clear_after_secs) {
  if (!state.control) return fail(new_app_error(ErrorCode::Internal, "Could not copy to the clipboard: the clipboard is not available."));
  if (auto w = state.control->write_clipboard(text); !w) {
    return fail(new_app_error(ErrorCode::Internal, "Could not copy to the clipboard: " + w.error()));
  }
  // Zero means that the text stays on the clipboard; no timer is started.
  if (clear_after_secs == 0) return {};
  // Longer delays are cut to kMaxClearSecs, so a huge value cannot postpone the clearing
  // indefinitely.
  const auto delay = std::chrono::seconds(std::min(clear_after_secs, kMaxClearSecs));
  const auto start = std::chrono::steady_clock::now();
  // The timer gets its own shared pointer, so the control is still there when it fires, whatever
  // has happened to `state`.
  std::shared_ptr<AppControl> control = state.control;
  // The clearing waits in the runtime's timer queue, not on a pool thread.
  run_at(start + delay, [control, copied = std::move(text)]() mutable {
    // Clears only if the clipboard still holds the copied text, so that something the user copied
    // in the meantime is not lost. If reading fails, the clipboard is left alone.
    if (auto now = control->read_clipboard(); now && *now == copied) (void)control->write_clipboard(SecretString());
    copied.clear();  // zeroed; the text read back is zeroed as it goes out of scope
  });
  return {};
}

namespace {

// Each argument struct lists its fields to a visitor, pairing the name used by the page with the
// member. The members' initial values are the defaults.
struct OpenExternalArgs {
  std::string target;
  template <class F>
  void fields(F& f) {
    f("target", target);
  }
};

struct InstallUpdateArgs {
  bool cancel_active_transfers = false;
  std::shared_ptr<Channel> on_event;
  template <class F>
  void fields(F& f) {
    f("cancelActiveTransfers", cancel_active_transfers);
    // One record describes all three events, so the fields that belong to a single kind are
    // optional. contentLength may also be null, for a download of unknown size.
    f("onEvent", on_event,
      shape::record("UpdateEvent", {{"event", shape::enumeration({"started", "progress", "installing"})},
                                    {"contentLength", shape::optional(shape::nullable("integer"))},
                                    {"downloaded", shape::optional("integer")}}));
  }
};

struct RequestQuitArgs {
  bool force = false;
  template <class F>
  void fields(F& f) {
    f("force", force);
  }
};

struct CopySensitiveArgs {
  SecretString text;
  std::uint32_t clear_after_secs = 0;
  template <class F>
  void fields(F& f) {
    f("text", text);
    f("clearAfterSecs", clear_after_secs);
  }
};

Json app_info_shape() {
  return shape::record("AppInfo", {{"name", "string"},
                                   {"version", "string"},
                                   {"shellVersion", "string"},
                                   {"os", "string"},
                                   {"arch", "string"},
                                   {"dataDir", "string"},
                                   {"credentialStore", "string"},
                                   {"credentialStoreAvailable", "boolean"},
                                   {"website", "string"},
                                   {"defaultDownloadDir", shape::nullable("string")},
                                   {"updaterConfigured", "boolean"}});
}

// Nullable as a whole, because check_for_update answers null when there is no newer release. The
// field names must match those written there.
Json update_info_shape() {
  return shape::nullable(shape::record("UpdateInfo", {{"version", "string"},
                                                      {"currentVersion", "string"},
                                                      {"notes", shape::nullable("string")},
                                                      {"date", shape::nullable("string")}}));
}

}  // namespace

// The shape given with each command describes its answer and must be kept in step with the JSON
// its function builds. Commands without a result declare "null" and answer through from_status.
void register_app_commands(CommandTable& table) {
  table.add("app_info", app_info_shape(), [](AppState& state) { return from_json(app_info(state)); });
  table.add<OpenExternalArgs>("open_external", "null", [](AppState&, const OpenExternalArgs& a) {
    return from_status(open_external(a.target));
  });
  table.add("check_for_update", update_info_shape(),
            [](AppState& state) { return from_json(check_for_update(state)); });
  table.add<InstallUpdateArgs>("install_update", "null", [](AppState& state, InstallUpdateArgs& a) {
    // A page that has gone away does not stop the install.
    auto send = [&channel = a.on_event](const Json& event) { channel->send(event); };
    // `send` refers to the channel inside the arguments, which is sound because install_update
    // calls it only before returning.
    return from_status(install_update(state, a.cancel_active_transfers, send));
  });
  table.add("restart_app", "null", [](AppState& state) -> CommandOutcome {
    // Restarting needs the application control; without one the command fails instead of quietly
    // doing nothing.
    if (!state.control) return std::unexpected(new_app_error(ErrorCode::Internal, "The application cannot be restarted."));
    return from_status(state.control->restart());
  });
  table.add<RequestQuitArgs>(
      "request_quit", shape::record("QuitResponse", {{"needsConfirmation", "boolean"}, {"activeTransfers", "integer"}}),
      [](AppState& state, const RequestQuitArgs& a) { return json_answer(request_quit(state, a.force)); });
  table.add<CopySensitiveArgs>("copy_sensitive", "null", [](AppState& state, CopySensitiveArgs& a) {
    // The secret is moved on rather than copied, which is why this handler takes its arguments by
    // non-const reference.
    return from_status(copy_sensitive(state, std::move(a.text), a.clear_after_secs));
  });
}

}  // namespace ostrel::commands
