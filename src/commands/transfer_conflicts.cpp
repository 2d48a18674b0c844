#include "commands/transfer_conflicts.hpp"

#include <filesystem>
#include <system_error>

#include "aws/keys.hpp"
#include "security/grants.hpp"
#include "state.hpp"
#include "transfers/local_paths.hpp"

namespace ostrel {

Result<std::vector<std::string>> check_local_conflicts(AppState& state, const std::string& dest_dir,
                                                       const std::vector<std::string>& keys) {
  if (!state.grants) return fail(app_error_with_text(ErrorCode::Internal, "Transfers are not available."));
  const std::filesystem::path folder = TRY(state.grants->check_download_path(std::filesystem::path(dest_dir)));
  std::vector<std::string> conflicts;
  for (const std::string& key : keys) {
    auto target = key_to_local_path(folder, key_name(key));
    if (!target) continue;  // a name that cannot be mapped is passed over
    std::error_code ec;
    if (std::filesystem::exists(*target, ec) && !ec) conflicts.push_back(key);  // unreadable counts as absent
  }
  return conflicts;
}

void register_transfer_conflict_commands(CommandTable& table) {
  table.add("check_local_conflicts", [](AppState& state, const Args& args) -> CommandOutcome {
    const std::string dest_dir = ARG(args.required<std::string>("destDir"));
    const auto keys = ARG(args.required<std::vector<std::string>>("keys"));
    auto conflicts = TRY(check_local_conflicts(state, dest_dir, keys));
    return json_answer(json_write(conflicts));
  });
}

}  // namespace ostrel
