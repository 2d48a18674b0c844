/*
 * Checks which items of a transfer would land on something that already exists, for downloads into
 * a local folder and for uploads into a bucket. The download test works on real temporary files,
 * calling the check both directly and through the command table. The upload tests talk to a
 * scripted server, whose rules must be loaded before the check runs and decide which keys exist.
 * In both directions an ungranted path is refused, and a successful answer repeats the caller's
 * own strings in the order given.
 */
#include "commands/transfer_conflicts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "aws/access_fixture.hpp"
#include "model/profile_records.hpp"
#include "platform/base/uuid.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "support/scripted_server.hpp"

namespace ostrel::commands {

using model::Profile;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using aws::ClientRegistry;
using aws::S3Handle;
using aws::SharedAwsConfig;


using security::PathGrants;

namespace {

namespace fs = std::filesystem;

TEST(LocalConflictCheck, KeysWhoseTargetExists) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-conf-" + Uuid::new_v4().simple());
  fs::create_directories(dir / "dl/2020");
  std::ofstream(dir / "dl/a.txt") << "x";
  // Stands for the key "q/b:c.txt": the colon becomes an underscore in the local name, so the
  // check has to look for the changed name.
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
  // A key is matched by its last part: "x/a.txt" and "a.txt" both lead to dl/a.txt, and both are
  // reported. "photos/2020/" meets the folder dl/2020. "new.txt" has no target there, and "/" has
  // no name to look for, so both are left out.
  EXPECT_EQ(std::get<Json>(*r), Json::array({"x/a.txt", "photos/2020/", "q/b:c.txt", "a.txt"}));

  // The grant on dl also covers what lies below it, so a missing subfolder gives NotFound and not
  // PathNotPermitted.
  auto missing = check_local_conflicts(state, (dir / "dl/none").string(), {"a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  fs::remove_all(dir);
}

// Uploads: every selected path is examined (many more than the requests in flight at once), the
// answer keeps the paths as sent in their order, and the first failing path in order decides.
class RemoteConflictCheck : public ::testing::Test {
 protected:
  static constexpr int kPaths = 600;

  void SetUp() override {
    server_ = test::ScriptedServer::start();
    // Skipping returns from SetUp at once, with dir_ still empty, and the test body does not run.
    if (!server_) GTEST_SKIP() << "scripted server could not start";
    dir_ = fs::temp_directory_path() / ("ostrel-rconf-" + Uuid::new_v4().simple());
    fs::create_directories(dir_ / "sel/photos");
    fs::create_directories(dir_ / "sel/empty");
    for (int i = 0; i < kPaths; ++i) std::ofstream(dir_ / "sel" / file(i)) << "x";
    // Lies beside sel, not in it, so the grant below does not cover it.
    std::ofstream(dir_ / "outside.txt") << "x";
    ASSERT_TRUE(grants_.grant_path(dir_ / "sel"));
    handle_ = test::scripted_handle(server_->endpoint());
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed set-up; the error_code overload reports trouble
    // without throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string file(int i) { return "f" + std::to_string(i) + ".txt"; }
  std::string path(int i) const { return (dir_ / "sel" / file(i)).string(); }
  // HEAD of these keys answers 200, of `denied` 403; folders: a listing with one key under photos/.
  void script(const std::vector<int>& existing, std::optional<int> denied = std::nullopt) {
    Json rules = Json::array();
    for (int i : existing) {
      rules.push_back({{"method", "HEAD"}, {"path", "/bk/backup/" + file(i)}, {"response", {{"status", 200}}}});
    }
    if (denied) {
      rules.push_back({{"method", "HEAD"}, {"path", "/bk/backup/" + file(*denied)}, {"response", {{"status", 403}}}});
    }
    // The single entry is the zero-size folder marker itself, and that is enough for the folder to
    // count as existing.
    const std::string one = "<ListBucketResult><KeyCount>1</KeyCount><IsTruncated>false</IsTruncated>"
                            "<Contents><Key>backup/photos/</Key><Size>0</Size></Contents></ListBucketResult>";
    const std::string none = "<ListBucketResult><KeyCount>0</KeyCount><IsTruncated>false</IsTruncated></ListBucketResult>";
    rules.push_back({{"method", "GET"}, {"query", {{"prefix", "backup/photos/"}}}, {"response", {{"status", 200}, {"body", one}}}});
    // The catch-alls come after the specific rules: any other folder lists as empty and any other
    // HEAD answers 404, which means no conflict.
    rules.push_back({{"method", "GET"}, {"response", {{"status", 200}, {"body", none}}}});
    rules.push_back({{"method", "HEAD"}, {"response", {{"status", 404}}}});
    ASSERT_TRUE(server_->load(Json{{"rules", rules}}));
  }

  std::unique_ptr<test::ScriptedServer> server_;
  fs::path dir_;
  PathGrants grants_;
  S3Handle handle_;
};

TEST_F(RemoteConflictCheck, EveryPathIsExaminedAndAnsweredInOrder) {
  script({3, 250, 499, 500, 598});
  std::vector<std::string> paths;
  // The two folders take positions 0 and 1, so path(i) sits at i + 2. "photos" has a key under its
  // prefix and is reported; "empty" has none and is not.
  paths.push_back((dir_ / "sel/photos").string());
  paths.push_back((dir_ / "sel/empty").string());
  for (int i = 0; i < kPaths; ++i) paths.push_back(path(i));
  // The prefix has no trailing slash here and has one in the next test, yet both must lead to keys
  // such as backup/f3.txt, since the server's rules name those.
  auto r = remote_conflicts_with(handle_, grants_, "bk", "backup", paths);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::string>{paths[0], path(3), path(250), path(499), path(500), path(598)}));
  std::size_t heads = 0;
  // Adds 1 for a HEAD and 0 otherwise. The total of 600 shows one HEAD for each file and none for
  // the folders, which are checked by listing.
  for (const auto& req : server_->requests()) heads += req.method == "HEAD";
  EXPECT_EQ(heads, static_cast<std::size_t>(kPaths));
}

TEST_F(RemoteConflictCheck, FirstFailingPathInOrderDecides) {
  const std::string outside = (dir_ / "outside.txt").string();
  struct Case {
    std::string name;
    int denied;        // the path whose HEAD is refused
    int not_granted;   // the position of a path outside the grants
    ErrorCode code;
  };
  // In the first case 520 comes before 540, so the server's refusal wins although the grant check
  // needs no request. In the second, 530 comes before 560 and the missing grant wins. Finishing
  // first must not decide the error.
  const std::vector<Case> cases = {
      {"refused request before the ungranted path", 520, 540, ErrorCode::AccessDenied},
      {"ungranted path before the refused request", 560, 530, ErrorCode::PathNotPermitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading has to replace the previous rules: a 403 left over for 520 would come before
    // position 530 and change the second case's answer.
    script({1, 2}, c.denied);
    std::vector<std::string> paths;
    for (int i = 0; i < kPaths; ++i) paths.push_back(i == c.not_granted ? outside : path(i));
    auto r = remote_conflicts_with(handle_, grants_, "bk", "backup/", paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST_F(RemoteConflictCheck, NoClientFailsEvenForAnEmptySelection) {
  AppState state;
  state.grants = std::make_shared<PathGrants>();
  // The profile lookup fails, so the second function, which would supply the AWS configuration, is
  // not expected to be reached.
  state.clients = std::make_shared<ClientRegistry>(
      [](const Uuid&) -> Result<Profile> {
        return fail(new_app_error(ErrorCode::NotFound, "That connection profile no longer exists."));
      },
      [](const Profile&) -> Result<SharedAwsConfig> { return fail(new_app_error(ErrorCode::Internal, "unused")); });
  auto r = check_remote_conflicts(state, Uuid::new_v4(), "bk", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "That connection profile no longer exists.");
  // With a usable client the same empty selection succeeds with an empty list, so the failure
  // above comes from the lookup and not from having no paths.
  auto none = remote_conflicts_with(handle_, grants_, "bk", "", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace ostrel::commands
