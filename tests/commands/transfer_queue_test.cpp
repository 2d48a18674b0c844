/*
 * Exercises the commands that list, summarise, cancel, retry, clear and reveal queued transfers.
 * Jobs are put straight into the manager, and the harness executor either holds them or ends them
 * as a script says, so each test can set up the exact mix of states it needs. Revealing is checked
 * in two steps: the refusals run with a shell that does nothing, and the success case talks over
 * the session bus to a fake file manager on its own thread. Waiting for started jobs or a status
 * comes before the checks that depend on it, as the manager works in the background.
 */
#include "commands/transfer_queue.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "commands/shell_services.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "transfers/manager_fixture.hpp"
#include "support/command_call.hpp"

namespace ostrel::commands {

using transfers::DownloadSpec;
using transfers::JobAttempt;
using transfers::JobOutcome;
using transfers::JobRequest;
using transfers::LocalConflictAction;
using transfers::TransferKind;
using transfers::TransferStatus;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::Result;

using security::PathGrants;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_transfers::ManagerHarness;
using testing_transfers::settings_with;

// Plays org.freedesktop.FileManager1 on the session bus from its own connection and main loop,
// recording the URIs of each ShowItems call.
class FakeFileManager {
 public:
  FakeFileManager() {
    // Started in the body and not in the initialiser list: thread_ is declared before the mutex
    // and the other members that serve() uses, so these must be constructed first.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(m_);
    // Waits until serve() has published its outcome, so ready() is meaningful once the constructor
    // returns. After 20 s without one, state_ stays 0 and ready() is false.
    cv_.wait_for(lock, 20s, [&] { return state_ != 0; });
  }
  // The loop is quitted from inside itself (a quit before it runs would be lost); without a
  // session bus it never ran and is gone already.
  ~FakeFileManager() {
    {
      std::lock_guard lock(m_);
      // Set under the same lock in which serve() decides whether to run its loop. If the
      // constructor gave up waiting, serve() sees the flag and never enters the loop, so the join
      // below can end.
      stopping_ = true;
      if (state_ == 1) {
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            loop_, nullptr);
        // Attached to the thread's own context, because a source on the default context would not
        // be dispatched by this loop. The context then holds its own reference, so ours is
        // dropped.
        g_source_attach(quit, ctx_);
        g_source_unref(quit);
      }
    }
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(m_);
    return state_ == 1;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(m_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // "as" allocates an iterator that has to be freed, while "&s" only borrows the string from
      // params. The URIs are borrowed as well, so they are copied into shown_ before params goes
      // away.
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->m_);
      while (g_variant_iter_next(iter, "&s", &uri)) self->shown_.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    // Every call is answered, with an empty reply as the interface declares no results; without it
    // the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* ctx = g_main_context_new();
    ctx_ = ctx;
    // GDBus delivers method calls on the context that is the thread default when the object is
    // registered, so this must come before the connection and the registration.
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // Opens a private connection instead of the process-wide shared one, so the fake is a separate
    // peer on the bus and can be closed without affecting the code under test.
    GDBusConnection* conn =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &err)
                : nullptr;
    g_free(address);
    int outcome = -1;
    if (conn) {
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'>"
          "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so whoever finds the name also
      // finds the object behind it.
      g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        g_variant_unref(r);
        // Reply code 1 means this connection now owns the name. Any other answer, such as the name
        // belonging to a real file manager, counts as not serving.
        outcome = code == 1 ? 1 : -1;
      }
      g_dbus_node_info_unref(info);
    }
    g_clear_error(&err);
    // Created on every path, so the cleanup below needs no case for it. It is also assigned before
    // state_ is published, so a destructor that sees state_ == 1 under the lock finds loop_ and
    // ctx_ set.
    loop_ = g_main_loop_new(ctx, FALSE);
    bool run = false;
    {
      std::lock_guard lock(m_);
      state_ = outcome;
      // Decided in the same critical section that publishes state_: the destructor either comes
      // first and is seen through stopping_, or comes later and queues the quit.
      run = outcome == 1 && !stopping_;
    }
    cv_.notify_all();
    if (run) g_main_loop_run(loop_);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards state_, stopping_ and shown_, which are used from both the test's thread and the
  // serving thread.
  std::mutex m_;
  std::condition_variable cv_;
  int state_ = 0;  // 1: serving, -1: no session bus or the name is taken
  bool stopping_ = false;
  std::vector<std::string> shown_;
};

// Stands in for the shell wherever a test does not look at themes or events; both overrides
// discard their input.
class QuietShell : public ShellServices {
 public:
  void apply_theme(std::string_view) override {}
  void emit(std::string_view, const Json&) override {}
};

class TransferQueueCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-queue-" + Uuid::new_v4().simple());
    fs::create_directories(dir_ / "dl");
    state_.transfers = h_.manager;
    state_.grants = std::make_shared<PathGrants>();
    state_.shell = std::make_shared<QuietShell>();
    register_transfer_queue_commands(table_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CommandOutcome call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table_, state_, name, args);
  }
  static AppError error_of(const CommandOutcome& o) {
    EXPECT_FALSE(o);
    return std::get<AppError>(o.error());
  }
  // Enqueues a job directly in the manager, so no grant is checked and a path can be used that a
  // command might refuse. The kind is set apart from the spec: an Upload made here still carries a
  // DownloadSpec, which the script below reads.
  Uuid download(const fs::path& path, TransferKind kind = TransferKind::Download) {
    JobRequest r;
    r.name = path.filename().string();
    r.key = "k/" + r.name;
    r.bucket = "bk";
    r.destination = path.string();
    r.spec = DownloadSpec{"bk", r.key, path, LocalConflictAction::Rename};
    r.kind = kind;
    return h_.manager->enqueue_jobs(h_.profile, Uuid::new_v4(), {r})[0];
  }

  ManagerHarness h_{settings_with(2, 0)};
  AppState state_;
  CommandTable table_;
  fs::path dir_;
};

TEST_F(TransferQueueCommands, ListLimitsAndStatusNames) {
  h_.executor->hold = true;
  // Two jobs run at once, so 5002 leaves exactly 5000 queued, and the list is still longer than
  // the 5000 records one call returns at most.
  h_.enqueue(5002);
  // Without this wait the two jobs might still be queued, and the counts below would vary.
  ASSERT_TRUE(h_.executor->wait_started(2));
  auto all = call("list_transfers", {{"limit", 100000}});
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<Json>(*all).size(), 5000u);
  // Without a limit, 500 records are returned.
  EXPECT_EQ(std::get<Json>(*call("list_transfers")).size(), 500u);
  EXPECT_TRUE(std::get<Json>(*call("list_transfers", {{"limit", 0}})).empty());
  // An empty status list matches nothing, whereas null, tested below, means no filter.
  EXPECT_TRUE(std::get<Json>(*call("list_transfers", {{"statuses", Json::array()}})).empty());
  // The offset counts within the filtered records: two are running, so skipping one leaves one.
  const Json running = std::get<Json>(*call("list_transfers", {{"statuses", {"running"}}, {"offset", 1}}));
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["status"], "running");
  EXPECT_EQ(std::get<Json>(*call("list_transfers", {{"statuses", nullptr}, {"limit", 3}})).size(), 3u);

  // A status word in the wrong case, a negative offset and a number given as text all fail in
  // decoding, before the list is read.
  for (const Json& bad : {Json{{"statuses", {"Queued"}}}, Json{{"offset", -1}}, Json{{"limit", "5"}}}) {
    auto r = call("list_transfers", bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(std::holds_alternative<ArgError>(r.error())) << bad.dump();
  }
  const Json summary = std::get<Json>(*call("transfer_summary"));
  EXPECT_EQ(summary["queued"], 5000);
  EXPECT_EQ(summary["running"], 2);
}

// One record with a text that is not valid UTF-8 never fails the list: it is written lossily and
// every other record is answered as it is.
TEST_F(TransferQueueCommands, ARecordWithInvalidUtf8IsWrittenLossilyNotFailingTheList) {
  h_.executor->hold = true;
  h_.enqueue(3);
  // FF never occurs in UTF-8, and C3 opens a two-byte sequence that the following "." does not
  // continue. Each of the two bytes is replaced on its own, which gives the two U+FFFD expected
  // below.
  download(dir_ / "dl" / "ab\xFF\xC3.txt");
  auto all = call("list_transfers");
  ASSERT_TRUE(all);
  const Json& list = std::get<Json>(*all);
  ASSERT_EQ(list.size(), 4u);
  std::string text;
  // Writing the JSON out is the step that would reject invalid text, so building the list alone
  // would not prove the point.
  ASSERT_NO_THROW(text = list.dump());
  EXPECT_EQ(list[3]["name"], "ab\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(list[3]["destination"], (dir_ / "dl").string() + "/ab\xEF\xBF\xBD\xEF\xBF\xBD.txt");
}

TEST_F(TransferQueueCommands, CancelRetryAndClear) {
  const Json unknown = {{"id", Uuid::new_v4().to_string()}};
  EXPECT_EQ(error_of(call("cancel_transfer", unknown)),
            new_app_error(ErrorCode::NotFound, "That transfer no longer exists."));
  EXPECT_EQ(error_of(call("retry_transfer", unknown)).code, ErrorCode::NotFound);
  // Unlike cancelling a single transfer, cancelling a batch nobody knows is a success with a null
  // answer.
  EXPECT_EQ(std::get<Json>(*call("cancel_batch", {{"batchId", Uuid::new_v4().to_string()}})), nullptr);
  EXPECT_EQ(std::get<Json>(*call("retry_failed_transfers")), 0);
  EXPECT_FALSE(call("cancel_transfer", {{"id", "not-a-uuid"}}));

  h_.executor->hold = true;
  // With two running at once, ids[0] is running and ids[2] still queued, so a refused retry and
  // the cancelling of a waiting job are both covered.
  const auto ids = h_.enqueue(3);
  ASSERT_TRUE(h_.executor->wait_started(2));
  EXPECT_EQ(error_of(call("retry_transfer", {{"id", ids[0].to_string()}})).message,
            "Only failed or cancelled transfers can be retried.");
  EXPECT_EQ(std::get<Json>(*call("cancel_transfer", {{"id", ids[2].to_string()}})), nullptr);
  EXPECT_EQ(std::get<Json>(*call("cancel_all_transfers")), nullptr);
  ASSERT_TRUE(h_.manager->wait_until_idle(20s));
  EXPECT_EQ(std::get<Json>(*call("retry_failed_transfers")), 0);  // cancelled ones stay
  EXPECT_EQ(std::get<Json>(*call("clear_transfers", {{"includeFailed", false}})), nullptr);
  // includeFailed = false spares failed transfers only; cancelled ones are cleared in any case.
  EXPECT_EQ(h_.manager->summary().cancelled, 0u);
  EXPECT_FALSE(call("clear_transfers"));  // includeFailed is required
}

TEST_F(TransferQueueCommands, RevealOnlyCompletedDownloads) {
  state_.grants->grant_download_folder(dir_ / "dl");
  // Ends jobs by key: "bad.txt" fails and the others complete. No file is written, so the checks
  // below rest on the paths alone.
  h_.executor->script = [](const JobAttempt& a, int) -> Result<JobOutcome> {
    if (std::get<DownloadSpec>(a.spec).key.ends_with("bad.txt")) {
      return fail(new_app_error(ErrorCode::AccessDenied, "Denied."));
    }
    return JobOutcome{};
  };
  const Uuid failed = download(dir_ / "dl" / "bad.txt");
  const Uuid upload = download(dir_ / "dl" / "up.txt", TransferKind::Upload);
  ASSERT_TRUE(h_.wait_status(failed, TransferStatus::Failed));
  ASSERT_TRUE(h_.wait_status(upload, TransferStatus::Completed));
  // One job has the right kind but failed, the other completed but is an upload; both conditions
  // are needed to reveal.
  for (const Uuid& id : {failed, upload}) {
    EXPECT_EQ(error_of(call("reveal_transfer", {{"id", id.to_string()}})),
              new_app_error(ErrorCode::InvalidInput, "Only completed downloads can be shown."));
  }
  EXPECT_EQ(error_of(call("reveal_transfer", {{"id", Uuid::new_v4().to_string()}})).code, ErrorCode::NotFound);

  // The download itself completes, but a relative destination is refused as a path before any
  // grant matters.
  const Uuid relative = download("plain.txt");
  ASSERT_TRUE(h_.wait_status(relative, TransferStatus::Completed));
  EXPECT_EQ(error_of(call("reveal_transfer", {{"id", relative.to_string()}})),
            new_app_error(ErrorCode::InvalidInput, "Invalid path."));

  // This folder exists but was never granted, so the answer is about permission.
  fs::create_directories(dir_ / "elsewhere");
  const Uuid outside = download(dir_ / "elsewhere" / "x.txt");
  ASSERT_TRUE(h_.wait_status(outside, TransferStatus::Completed));
  EXPECT_EQ(error_of(call("reveal_transfer", {{"id", outside.to_string()}})).code, ErrorCode::PathNotPermitted);

  // This folder is not granted either, yet the answer is NotFound because it does not exist: the
  // path is resolved before the grant is checked.
  const Uuid gone = download(dir_ / "missing" / "x.txt");
  ASSERT_TRUE(h_.wait_status(gone, TransferStatus::Completed));
  EXPECT_EQ(error_of(call("reveal_transfer", {{"id", gone.to_string()}})).code, ErrorCode::NotFound);
}

TEST_F(TransferQueueCommands, RevealShowsTheFileTheDownloadWrote) {
  FakeFileManager fm;
  ASSERT_TRUE(fm.ready()) << "the session bus is needed (run under scripts/with-services.sh)";
  state_.shell.reset();  // the real opener over the session bus
  state_.grants->grant_download_folder(dir_ / "dl");
  // Differs from the "a.txt" enqueued below, as when a download is saved under a free name. The
  // reveal has to use this path from the outcome.
  const fs::path saved = dir_ / "dl" / "a (1).txt";
  h_.executor->script = [saved](const JobAttempt&, int) -> Result<JobOutcome> {
    return JobOutcome{TransferStatus::Completed, "Saved as \"a (1).txt\".", saved};
  };
  const Uuid id = download(dir_ / "dl" / "a.txt");
  ASSERT_TRUE(h_.wait_status(id, TransferStatus::Completed));
  auto r = call("reveal_transfer", {{"id", id.to_string()}});
  ASSERT_TRUE(r) << std::get<AppError>(r.error()).message;
  // The expected URI is built by GLib, which escapes the space in the name. The string is
  // allocated, so it is freed after the comparison.
  gchar* uri = g_filename_to_uri(saved.c_str(), nullptr, nullptr);
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
  // The view keeps the path it was enqueued with.
  EXPECT_EQ(h_.manager->find(id)->view.destination, (dir_ / "dl" / "a.txt").string());
}

}  // namespace
}  // namespace ostrel::commands
