// The application-service commands: app_info, open_external, check_for_update, install_update,
// restart_app, request_quit and copy_sensitive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/base/secret.hpp"
#include "platform/update/updater.hpp"
#include "storage/user_dirs.hpp"

namespace ostrel::commands {

using core::Result;
using core::Status;

class CommandTable;

// What these commands read of the shell's fixed start-up record.
struct AppContext {
  std::string product_name;            // "Ostrel"
  std::string version;                 // "0.2.0": reported and compared against by the updater
  std::string shell_version;           // the version of the desktop shell layer
  update::Settings updater;            // the updater settings
  std::filesystem::path program_path;  // what an update replaces; empty: the running program
  // CA certificates the updater trusts instead of the system roots; empty (as the program
  // leaves it): the system roots. Tests name the CA of their local HTTPS server.
  std::filesystem::path updater_ca_file;
};

// The shell operations these commands need. The program's implementation runs them on the GTK
// main thread; tests use a fake. Every operation may be called from any thread.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Asks the shell to exit with this code (the close guard never holds back an exit with a code).
  virtual void exit(int code) = 0;
  // Releases the single-instance hold, starts the program again by its path and ends this
  // process; answers only when the restart could not be started.
  virtual Status restart() = 0;
  // Replaces the clipboard's content with the text; a failure carries the clipboard's own
  // description of the fault.
  virtual std::expected<void, std::string> write_clipboard(const SecretString& text) = 0;
  // The clipboard's current text; a failure when it holds no text or cannot be read.
  virtual std::expected<SecretString, std::string> read_clipboard() = 0;
};

// The fixed pages of open_external.
inline constexpr std::string_view kProductPage = "https://www.quarvel.com/products/ostrel.html";
// The page a link target opens; none for a target outside the table.
std::optional<std::string> external_link(std::string_view target);

// The Downloads folder of the user's XDG user-directories file, as start-up reads it.
using storage::xdg_download_dir;

// Whether this build's updater settings make a working updater (an https manifest address, a
// readable signing key, a semantic version): false in a build without the maker's key, where
// every check answers "The updater is not configured.". Contacts nothing.
bool updater_configured(const AppContext* ctx);

void register_app_commands(CommandTable& table);

// Bodies, callable without the dispatcher.
Result<Json> app_info(AppState& state);
Status open_external(std::string_view target);
Result<Json> check_for_update(AppState& state);
// Sends the UpdateEvent messages through `send` (its outcome is not looked at).
Status install_update(AppState& state, bool cancel_active_transfers, const std::function<void(const Json&)>& send);
Json request_quit(AppState& state, bool force);
Status copy_sensitive(AppState& state, SecretString text, std::uint32_t clear_after_secs);

// The longest clipboard-clearing delay; larger requests wait this long.
inline constexpr std::uint32_t kMaxClearSecs = 3600;

}  // namespace ostrel::commands
