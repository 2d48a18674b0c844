#include "commands/transfer_conflicts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/uuid.hpp"
#include "security/grants.hpp"
#include "state.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(LocalConflictCheck, KeysWhoseTargetExists) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-conf-" + Uuid::new_v4().simple());
  fs::create_directories(dir / "dl/2020");
  std::ofstream(dir / "dl/a.txt") << "x";
  std::ofstream(dir / "dl/b_c.txt") << "x";
  AppState state;
  state.grants = std::make_shared<PathGrants>();

  // Not a granted download folder: refused even for no keys.
  auto refused = check_local_conflicts(state, (dir / "dl").string(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::PathNotPermitted);

  ASSERT_TRUE(state.grants->grant_download_folder(dir / "dl"));
  CommandTable table;
  register_transfer_conflict_commands(table);
  const Json args = {{"destDir", (dir / "dl").string()},
                     {"keys", {"x/a.txt", "photos/2020/", "new.txt", "q/b:c.txt", "a.txt", "/"}}};
  Args a("check_local_conflicts", args);
  auto r = (*table.find("check_local_conflicts"))(state, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Json>(*r), Json::array({"x/a.txt", "photos/2020/", "q/b:c.txt", "a.txt"}));

  auto missing = check_local_conflicts(state, (dir / "dl/none").string(), {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
