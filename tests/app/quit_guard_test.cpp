/*
 * Checks the program's own decisions in process, without starting its main loop: whether closing
 * the window or exiting is held while transfers are pending, what a drag event tells the page,
 * which commands the tables hold and what the built context allows. The tests that need state make
 * an AppState of their own, so nothing set in one reaches the next. Only the application object is
 * shared, and the hold functions take it together with the state that decides the answer.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "lib.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "transfers/control.hpp"
#include "transfers/manager_fixture.hpp"
#include "support/fake_transfers.hpp"

namespace ostrel {

using commands::AppState;

using transfers::TransferControl;

using storage::TransferSettings;

using security::PathGrants;

namespace {

using FakeTransfers = testing::FakeTransfers;

// Built on the first call and then reused by every quit test, with empty hooks and automation off.
shell::App& test_app() {
  static shell::App app(build_context(false), shell::Hooks{});
  return app;
}

TEST(QuitGuard, HoldsWhileTransfersArePendingUntilConfirmed) {
  AppState state;
  // The test keeps its own pointer to the fake, so it can change the pending count after the state
  // has taken the same object.
  auto transfers = std::make_shared<FakeTransfers>();
  state.transfers = transfers;
  struct Case { std::uint64_t pending; bool confirmed; std::optional<int> code; bool close_held, exit_held; };
  // With 3 pending and nothing confirmed, both are held. With none pending, or once the user has
  // confirmed, neither is. An exit that carries a code goes through even then: in the last case
  // code 0 lets the exit pass while a close is still held.
  for (const auto& c : {Case{3, false, std::nullopt, true, true}, Case{0, false, std::nullopt, false, false},
                        Case{3, true, std::nullopt, false, false}, Case{3, false, 0, true, false}}) {
    transfers->pending = c.pending;
    state.quit_confirmed = c.confirmed;
    EXPECT_EQ(hold_close(test_app(), state), c.close_held) << c.pending << " " << c.confirmed;
    EXPECT_EQ(hold_exit(test_app(), state, c.code), c.exit_held) << c.pending << " " << c.confirmed;
  }
}

TEST(QuitGuard, CountsQueuedRunningAndPlanningOfTheManager) {
  testing_transfers::ManagerHarness h(testing_transfers::settings_with(1));
  AppState state;
  state.transfers = h.manager;
  EXPECT_FALSE(hold_close(test_app(), state));
  // Set before the jobs are queued; otherwise the first could finish before the count is read.
  h.executor->hold = true;
  const auto ids = h.enqueue(2);
  // Waiting for one start fixes the split that the count below relies on.
  ASSERT_TRUE(h.executor->wait_started(1));
  const Uuid batch = Uuid::new_v4();
  h.manager->begin_planning(batch);
  EXPECT_EQ(h.manager->pending_count(), 3u);  // one running, one queued, one batch planning
  EXPECT_TRUE(hold_close(test_app(), state));
  h.manager->cancel_all();
  // Planning is counted apart from the jobs, so the batch is ended by its own call, with the id it
  // began with.
  h.manager->end_planning(batch);
  ASSERT_TRUE(h.manager->wait_until_idle(std::chrono::seconds(20)));
  EXPECT_EQ(h.manager->pending_count(), 0u);
  EXPECT_FALSE(hold_close(test_app(), state));
}

TEST(QuitGuard, NoTransferManagerMeansNothingPending) {
  AppState state;
  EXPECT_FALSE(hold_close(test_app(), state));
  EXPECT_FALSE(hold_exit(test_app(), state, std::nullopt));
}

TEST(DragPayload, KindsCarryTheirMembers) {
  AppState state;
  state.grants = std::make_shared<PathGrants>();
  shell::DragInfo leave;
  leave.kind = shell::DragInfo::Kind::Leave;
  EXPECT_EQ(drag_event_payload(leave, state).dump(), R"({"type":"leave"})");

  shell::DragInfo over;
  over.kind = shell::DragInfo::Kind::Over;
  // The payload divides the position by the scale: 400 / 2.0 gives 200.0 and 300 / 2.0 gives
  // 150.0.
  over.x = 400;
  over.y = 300;
  over.scale = 2.0;
  EXPECT_EQ(drag_event_payload(over, state).dump(), R"({"type":"over","x":200.0,"y":150.0})");

  shell::DragInfo enter = over;
  enter.kind = shell::DragInfo::Kind::Enter;
  // While the drag only hovers, a path is passed on as it came, even if no such file exists. Only
  // a drop resolves and filters the paths.
  enter.paths = {"/no/such/file"};
  EXPECT_EQ(drag_event_payload(enter, state)["paths"].dump(), R"(["/no/such/file"])");
}

TEST(DragPayload, DropGrantsOnlyExistingPaths) {
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-drop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.txt") << "x";
  AppState state;
  state.grants = std::make_shared<PathGrants>();
  shell::DragInfo drop;
  drop.kind = shell::DragInfo::Kind::Drop;
  // One path has a redundant "." and the other names no file: the first must come back in
  // canonical form, the second must be left out.
  drop.paths = {(dir / "." / "a.txt").string(), (dir / "gone.txt").string()};
  Json p = drag_event_payload(drop, state);
  auto resolved = std::filesystem::canonical(dir / "a.txt").string();
  EXPECT_EQ(p["type"], "drop");
  EXPECT_EQ(p["paths"].dump(), Json::array({resolved}).dump());
  EXPECT_TRUE(state.grants->check_upload_path(dir / "a.txt"));

  drop.paths = {(dir / "gone.txt").string()};
  // With no path left the member is still present, as an empty array.
  EXPECT_EQ(drag_event_payload(drop, state)["paths"].dump(), "[]");
  std::filesystem::remove_all(dir);
}

TEST(CommandTables, AutomationProbeExistsOnlyWithAutomation) {
  EXPECT_EQ(program_commands(false).find("automation_probe"), nullptr);
  EXPECT_NE(program_commands(true).find("automation_probe"), nullptr);
  // Otherwise the two tables are the same.
  std::vector<std::string> plain = program_commands(false).names();
  plain.push_back("automation_probe");
  std::vector<std::string> with = program_commands(true).names();
  // Sorted because only the set of names matters, not the order in which a table lists them.
  std::sort(plain.begin(), plain.end());
  std::sort(with.begin(), with.end());
  EXPECT_EQ(plain, with);
}

// Every command name the page's api module sends is one the program answers: a name missing
// from the table reaches the user as an unknown-command failure.
TEST(CommandTables, EveryCommandThePageSendsIsRegistered) {
  std::ifstream in(std::filesystem::path(OSTREL_SOURCE_DIR) / "frontend/src/lib/api.ts");
  ASSERT_TRUE(in);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Takes the first quoted argument of a call, with or without type arguments:
  // call<T>("get_settings") gives get_settings. Excluding "(" and ";" before the parenthesis keeps
  // a match from running on into a later call or statement.
  const std::regex sent(R"re(\bcall\b[^(;]*\(\s*"([a-z_]+)")re");
  const auto& table = program_commands(false);
  std::size_t names = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sent); it != std::sregex_iterator(); ++it, ++names)
    EXPECT_NE(table.find((*it)[1].str()), nullptr) << (*it)[1].str();
  // Without this floor, a pattern that matched nothing would let the loop above pass with no name
  // checked.
  EXPECT_GT(names, 40u) << "the api module's calls were not found";
}

// The page may run only the program's own scripts and be framed by nothing; the window's icon
// holds a whole square picture and its default size is within its minimum.
TEST(Context, WindowAndPolicy) {
  auto c = build_context(false);
  EXPECT_EQ(c.csp.at("script-src"), std::vector<std::string>{"'self'"});
  EXPECT_EQ(c.csp.at("object-src"), std::vector<std::string>{"'none'"});
  EXPECT_EQ(c.csp.at("frame-ancestors"), std::vector<std::string>{"'none'"});
  for (const auto& [directive, sources] : c.csp)
    for (const std::string& s : sources) {
      EXPECT_NE(s, "*") << directive;
      EXPECT_NE(s, "'unsafe-eval'") << directive;
      EXPECT_FALSE(s.starts_with("http:") || s.starts_with("https:")) << directive << " " << s;
    }
  // Four bytes for each pixel: a side of 32 would need 4 * 32 * 32 = 4096 bytes.
  EXPECT_EQ(c.window.icon_rgba.size(), 4u * c.window.icon_size * c.window.icon_size);
  EXPECT_GE(c.window.width, c.window.min_width);
  EXPECT_GE(c.window.height, c.window.min_height);
  EXPECT_FALSE(c.automation);
  EXPECT_TRUE(build_context(true).automation);
}

}  // namespace
}  // namespace ostrel
