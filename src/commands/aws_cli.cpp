/*
 * Answers the import dialog's two commands, both of which start by reading the CLI files on the
 * blocking pool. Import repeats the discovery instead of taking the earlier result from the page,
 * so the chosen items are applied to the files as they are at that moment.
 */
#include "commands/aws_cli.hpp"

#include "credentials/store.hpp"
#include "platform/runtime/pool.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"

namespace ostrel::commands {

using profiles::CliDiscovery;
using profiles::CliImportItem;
using profiles::discover_cli_files;
using profiles::import_cli_profiles;

using model::Profile;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

namespace {

Result<CliDiscovery> discover_on_blocking_pool() {
  auto r = run_blocking([] { return discover_cli_files(); });
  // A failed pool run is turned into an Internal error here, so both commands report one error
  // type.
  if (!r) return fail(new_app_error(ErrorCode::Internal, r.error()));
  return std::move(*r);
}

}  // namespace

Result<CliDiscovery> discover_aws_cli_profiles(AppState&) { return discover_on_blocking_pool(); }

Result<std::vector<Profile>> import_aws_cli_profiles(AppState& state, const std::vector<CliImportItem>& items) {
  CliDiscovery discovery = TRY(discover_on_blocking_pool());
  // An empty selection succeeds with an empty list even when the database or credential store is
  // missing. It still fails if discovery failed, because that ran first.
  if (items.empty()) return std::vector<Profile>{};
  if (!state.db) return fail(database_not_open_error());
  if (!state.credentials) return fail(credential_store_unavailable_error());
  return import_cli_profiles(*state.db, discovery, items);
}

namespace {

struct ImportAwsCliProfilesArgs {
  std::vector<CliImportItem> items;
  template <class F>
  void fields(F& f) {
    f("items", items);
  }
};

}  // namespace

void register_aws_cli_commands(CommandTable& table) {
  table.add("discover_aws_cli_profiles", json_shape<CliDiscovery>(), [](AppState& state) -> CommandOutcome {
    auto r = discover_aws_cli_profiles(state);
    if (!r) return std::unexpected(r.error());
    return json_answer(JsonCodec<CliDiscovery>::write(*r));
  });
  table.add<ImportAwsCliProfilesArgs>(
      "import_aws_cli_profiles", shape::array(json_shape<Profile>()),
      [](AppState& state, const ImportAwsCliProfilesArgs& a) -> CommandOutcome {
    auto r = import_aws_cli_profiles(state, a.items);
    if (!r) return std::unexpected(r.error());
    Json list = Json::array();
    for (const auto& p : *r) list.push_back(JsonCodec<Profile>::write(p));
    return json_answer(std::move(list));
  });
}

}  // namespace ostrel::commands
