// AppState: the one shared state object handed to every command. Each part guards itself.
// Start-up sets every part; a test sets only the parts it uses and leaves the rest null, so code
// that needs a part checks for it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "commands/profile_locks.hpp"

namespace ostrel {

namespace storage {
class Database;            // storage/db.hpp
}
namespace credentials {
class CredentialStore;     // credentials/store.hpp
}
namespace aws {
class ClientRegistry;      // aws/client.hpp
}
namespace transfers {
class TransferControl;     // transfers/control.hpp: what other areas ask of the transfer manager
}
namespace security {
class PathGrants;          // security/grants.hpp
}
class CancelRegistry;      // platform/runtime: id -> cancellation token (scans, previews)
namespace update {
struct Release;            // platform/update/updater.hpp
}

}  // namespace ostrel

namespace ostrel::commands {

class Dialogs;             // commands/dialogs.hpp: native dialogs (GTK or test implementation)
class ShellServices;       // commands/shell_services.hpp: theme, events, opening files and folders
struct PendingImports;     // commands/import_export
struct AppContext;         // commands/app.hpp: package information and updater settings
class AppControl;          // commands/app.hpp: exit, restart and the clipboard of the shell
class RunningSearches;     // commands/browse_search.hpp: id -> cancellation token and batch gate

// The release found by the last update check that found one; empty at start-up.
struct PendingUpdate {
  std::mutex m;
  std::shared_ptr<update::Release> release;
};

struct AppState {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // The user's Downloads folder as read once at start-up (xdg_download_dir): granted then, and
  // the one app_info offers and the choosers open in.
  std::optional<std::filesystem::path> downloads_dir;

  std::shared_ptr<storage::Database> db;
  std::shared_ptr<credentials::CredentialStore> credentials;
  std::shared_ptr<aws::ClientRegistry> clients;
  std::shared_ptr<transfers::TransferControl> transfers;
  std::shared_ptr<security::PathGrants> grants;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<ShellServices> shell;
  std::shared_ptr<RunningSearches> searches;
  std::shared_ptr<CancelRegistry> scans;
  // The window's running preview, its download or its image decode (at most one): a new preview
  // cancels the one before.
  std::shared_ptr<CancelRegistry> image_previews;
  std::shared_ptr<PendingImports> pending_imports;
  std::shared_ptr<const AppContext> app;
  std::shared_ptr<AppControl> control;
  PendingUpdate pending_update;
  // Orders the commands that change one profile's keys and row.
  ProfileLocks profile_locks;

  std::atomic<bool> installing_update{false};
  std::atomic<bool> quit_confirmed{false};
};

}  // namespace ostrel::commands
