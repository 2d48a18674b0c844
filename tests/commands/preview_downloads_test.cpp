// Previews' downloads against the scripted server: a stop ends the transfer at once (the server
// sees its connection closed), a newer image preview ends the older one's, and a whole answer
// that is not the object is not shown as it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "aws/client.hpp"
#include "commands/browse.hpp"
#include "commands/browse_common.hpp"
#include "commands/browse_preview.hpp"
#include "commands/state.hpp"
#include "credentials/provider.hpp"
#include "model/profile_records.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "support/command_call.hpp"
#include "support/scripted_server.hpp"
#include "support/scripted_profile.hpp"

namespace ostrel::commands::preview_downloads {
namespace {

using core::AppError;
using core::ErrorCode;
using test::ScriptedServer;

// 1 MB answered 4 KB at a time, five times a second: far slower than a test.
Json dripping_range() {
  return Json{{"status", 206},
              {"headers", {{"Content-Range", "bytes 0-999999/1000000"}, {"Content-Type", "image/png"}}},
              {"body_repeat", Json::array({"x", 1000000})},
              {"drip", Json::array({4096, 0.2})}};
}

class PreviewDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::start();
    if (!server_) GTEST_SKIP() << "scripted server could not start";
    profile_ = testing::scripted_profile(server_->endpoint());
    state_.clients = std::make_shared<aws::ClientRegistry>(
        [this](const Uuid&) -> core::Result<model::Profile> { return profile_; },
        [](const model::Profile&) -> core::Result<aws::SharedAwsConfig> {
          auto cfg = std::make_shared<awsconfig::AwsConfig>();
          s3::Credentials c;
          c.access_key_id = "AKIDTESTTESTTEST";
          c.secret_access_key = SecretString("secret");
          cfg->credentials = awsconfig::static_provider(std::move(c));
          cfg->region = "us-east-1";
          return aws::SharedAwsConfig(cfg);
        });
    state_.image_previews = std::make_shared<CancelRegistry>();
    register_browse_commands(table_);
  }

  void script(Json rules) { ASSERT_TRUE(server_->load(Json{{"rules", std::move(rules)}})); }

  // The log entry of the first request for `path`, once there is one (null after 20 s).
  Json request_for(const std::string& path, const char* field = nullptr) {
    for (int i = 0; i < 400; ++i) {
      for (const Json& e : server_->log())
        if (e.value("path", "") == "/bk/" + path && (field == nullptr || e.contains(field))) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  // The transfer of `path` ended before its body was all sent, with the client gone.
  void expect_connection_closed(const std::string& path) {
    const Json e = request_for(path, "client_gone");
    ASSERT_TRUE(e.is_object()) << "the server never saw " << path << "'s connection closed";
    EXPECT_LT(e.value("body_sent", 0), 1000000);
  }

  CommandOutcome preview_image(const std::string& key, const std::string& id) {
    return testing::call_command(table_, state_, "preview_image",
                                 Json{{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"key", key},
                                      {"requestId", id}, {"width", 600}, {"height", 576}});
  }

  std::unique_ptr<ScriptedServer> server_;
  model::Profile profile_;
  AppState state_;
  CommandTable table_;
};

ErrorCode code_of(const CommandOutcome& r) { return r ? ErrorCode::Internal : std::get<AppError>(r.error()).code; }

TEST_F(PreviewDownloads, AStopEndsTheDownloadAtOnce) {
  script(Json::array({
      {{"path", "/bk/dripping"}, {"response", dripping_range()}},
      // Headers a minute away: a stop does not wait for them.
      {{"path", "/bk/silent"}, {"response", {{"status", 206}, {"delay", 60}, {"body", "x"}}}},
  }));
  auto handle = handle_for_bucket(state_, profile_.id, "bk");
  ASSERT_TRUE(handle) << handle.error();
  for (const std::string key : {"dripping", "silent"}) {
    SCOPED_TRACE(key);
    std::stop_source stop;
    std::optional<core::Result<std::vector<std::uint8_t>>> got;
    std::thread t([&] { got = preview_with(*handle, "bk", key, MAX_PREVIEW_BYTES, stop.get_token()); });
    ASSERT_TRUE(request_for(key).is_object());
    stop.request_stop();
    t.join();
    ASSERT_FALSE(*got) << "answered " << (*got)->size() << " bytes";
    EXPECT_EQ(got->error().code, ErrorCode::Cancelled);
    EXPECT_EQ(got->error().message, "The preview was cancelled.");
  }
  expect_connection_closed("dripping");
}

TEST_F(PreviewDownloads, ANewerPreviewOrItsCancelEndsTheOlderDownload) {
  script(Json::array({
      {{"path", "/bk/first.png"}, {"response", dripping_range()}},
      {{"path", "/bk/left.png"}, {"response", dripping_range()}},
      {{"path", "/bk/paper.pdf"}, {"response", dripping_range()}},
      {{"path", "/bk/next.png"},
       {"response", {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-2/3"}}}, {"body", "abc"}}}},
  }));
  // Another file selected: the newer request ends the older one's download, and its own is read.
  CommandOutcome first;
  std::thread t([&] { first = preview_image("first.png", "r1"); });
  ASSERT_TRUE(request_for("first.png").is_object());
  const CommandOutcome next = preview_image("next.png", "r2");
  t.join();
  EXPECT_EQ(code_of(first), ErrorCode::Cancelled);
  EXPECT_NE(code_of(next), ErrorCode::Cancelled) << "the newer preview was ended";
  expect_connection_closed("first.png");

  // The panel closed or the page left: its cancel ends the download.
  CommandOutcome left;
  std::thread u([&] { left = preview_image("left.png", "r3"); });
  ASSERT_TRUE(request_for("left.png").is_object());
  ASSERT_TRUE(testing::call_command(table_, state_, "cancel_image_preview", Json{{"requestId", "r3"}}));
  u.join();
  EXPECT_EQ(code_of(left), ErrorCode::Cancelled);
  expect_connection_closed("left.png");

  // A PDF's bytes under a request id are one of the window's previews too.
  CommandOutcome pdf;
  std::thread v([&] {
    pdf = testing::call_command(table_, state_, "preview_object",
                                Json{{"profileId", profile_.id.to_string()}, {"bucket", "bk"}, {"key", "paper.pdf"},
                                     {"maxBytes", MAX_PREVIEW_BYTES}, {"requestId", "r4"}});
  });
  ASSERT_TRUE(request_for("paper.pdf").is_object());
  const CommandOutcome image = preview_image("next.png", "r5");
  v.join();
  EXPECT_EQ(code_of(pdf), ErrorCode::Cancelled);
  EXPECT_NE(code_of(image), ErrorCode::Cancelled);
  expect_connection_closed("paper.pdf");
}

TEST_F(PreviewDownloads, AWholeAnswerThatIsNotTheObjectFailsThePreview) {
  const std::string error_doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  const auto head = [](const std::string& key, std::size_t length, const char* etag) {
    return Json{{"method", "HEAD"}, {"path", "/bk/" + key},
                {"response", {{"status", 200}, {"headers", {{"ETag", etag}}}, {"content_length", length}}}};
  };
  const auto get = [](const std::string& key, Json response) {
    return Json{{"method", "GET"}, {"path", "/bk/" + key}, {"response", std::move(response)}};
  };
  const Json xml_200 = {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}, {"ETag", "\"e2\""}}}, {"body", error_doc}};
  script(Json::array({
      get("notes.txt", xml_200), head("notes.txt", 5000, "\"e1\""),
      get("looks-like-error.xml", xml_200), head("looks-like-error.xml", error_doc.size(), "\"e2\""),
      get("short.txt", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", std::string(100, 'a')}}),
      head("short.txt", 5000, "\"e3\""),
      get("ranged.txt", {{"status", 206}, {"headers", {{"Content-Range", "bytes 0-99/5000"}}}, {"body", std::string(100, 'b')}}),
      get("whole.txt", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", std::string(100, 'c')}}),
      head("whole.txt", 100, "\"e4\""),
  }));
  auto handle = handle_for_bucket(state_, profile_.id, "bk");
  ASSERT_TRUE(handle) << handle.error();
  struct Row {
    const char* key;
    std::size_t bytes;      // shown
    const char* message;    // else failed with this
    const char* detail;
  };
  const Row rows[] = {
      {"notes.txt", 0, "The server answered with an error document instead of the object.", "AccessDenied: Access Denied"},
      {"looks-like-error.xml", error_doc.size(), nullptr, nullptr},
      {"short.txt", 0, "The server answered with 100 bytes but the object has 5000 bytes.", nullptr},
      {"ranged.txt", 100, nullptr, nullptr},
      {"whole.txt", 100, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    auto got = preview_with(*handle, "bk", r.key, 1000);
    if (r.message == nullptr) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), r.bytes);
    } else {
      ASSERT_FALSE(got) << "shown as the object";
      EXPECT_EQ(got.error().code, ErrorCode::Integrity);
      EXPECT_EQ(got.error().message, r.message);
      if (r.detail != nullptr) {
        EXPECT_EQ(got.error().detail.value_or(""), r.detail);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::commands::preview_downloads
