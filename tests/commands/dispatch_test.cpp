#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/runtime/oneshot.hpp"
#include "commands/state.hpp"

namespace ostrel::commands {

using core::ErrorCode;
using core::json_parse;
using core::new_app_error;

namespace {

// Collects the one answer of a call.
class TestResponder : public Responder {
 public:
  void resolve_json(std::string t) override { put("json", std::move(t)); }
  void resolve_bytes(std::vector<std::uint8_t> b) override { put("bytes", std::string(b.begin(), b.end())); }
  void reject_json(std::string t) override { put("reject_json", std::move(t)); }
  void reject_text(std::string t) override { put("reject_text", std::move(t)); }

  std::pair<std::string, std::string> wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return done_; });
    return {kind_, text_};
  }

 private:
  void put(std::string kind, std::string text) {
    std::lock_guard lock(m_);
    kind_ = std::move(kind);
    text_ = std::move(text);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string kind_, text_;
};

struct Call {
  std::shared_ptr<TestResponder> responder = std::make_shared<TestResponder>();
  bool handled = false;
};

Call invoke(const CommandTable& t, AppState& s, std::string name, const char* args) {
  Call c;
  InvokeRequest req;
  req.command = std::move(name);
  req.args = *json_parse(args);
  req.responder = c.responder;
  c.handled = dispatch_invoke(t, s, std::move(req));
  return c;
}

CommandTable sample_table() {
  CommandTable t;
  t.add("list_objects", [](AppState&, const Args& a) -> CommandOutcome {
    auto profile = TRY(a.required<Uuid>("profileId"));
    auto token = TRY(a.optional<std::string>("token"));
    auto max_keys = TRY(a.optional<std::int32_t>("maxKeys"));
    return json_answer(Json{{"profile", profile.to_string()},
                            {"token", token ? Json(*token) : Json(nullptr)},
                            {"maxKeys", max_keys ? Json(*max_keys) : Json(nullptr)}});
  });
  t.add("fail", [](AppState&, const Args&) -> CommandOutcome {
    return std::unexpected(new_app_error(ErrorCode::NoSuchBucket, "The bucket does not exist."));
  });
  t.add("preview_object", [](AppState&, const Args&) -> CommandOutcome { return RawBytes{{'a', 0, 'b'}}; });
  t.add("bad_utf8", [](AppState&, const Args&) -> CommandOutcome { return json_answer(Json("\xff")); });
  t.add("throws", [](AppState&, const Args&) -> CommandOutcome { throw std::runtime_error("oops"); });
  return t;
}

TEST(Dispatch, NamesMatchExactly) {
  AppState state;
  auto table = sample_table();
  for (const char* name : {"List_objects", "list_objects ", "list-objects", "list_object", ""}) {
    EXPECT_FALSE(invoke(table, state, name, "{}").handled) << name;
  }
}

TEST(Dispatch, ReadsArgumentsAndRefusesBadOnes) {
  AppState state;
  auto table = sample_table();
  struct Row {
    const char* args;
    const char* kind;
    const char* text;
  };
  const Row rows[] = {
      {R"({"profileId":"67E55044-10B1-426F-9247-BB680E5FE0C8"})", "json",
       R"({"profile":"67e55044-10b1-426f-9247-bb680e5fe0c8","token":null,"maxKeys":null})"},
      {R"({"profileId":"67e55044-10b1-426f-9247-bb680e5fe0c8","token":"t","maxKeys":5})", "json",
       R"({"profile":"67e55044-10b1-426f-9247-bb680e5fe0c8","token":"t","maxKeys":5})"},
      {R"({})", "reject_text",
       "invalid args `profileId` for command `list_objects`: command list_objects missing required key profileId"},
      {R"({"profileId":null})", "reject_text",
       "invalid args `profileId` for command `list_objects`: command list_objects missing required key profileId"},
      {R"({"profileId":"AKIAABCDEFGHIJKLMNOP"})", "reject_text",
       "invalid args `profileId` for command `list_objects`: invalid value: string is not a UUID, expected a UUID string"},
      {R"({"profileId":"67e55044-10b1-426f-9247-bb680e5fe0c8","maxKeys":2147483648})", "reject_text",
       "invalid args `maxKeys` for command `list_objects`: invalid value: integer out of range, expected i32"},
      {R"({"profileId":"67e55044-10b1-426f-9247-bb680e5fe0c8","token":7})", "reject_text",
       "invalid args `token` for command `list_objects`: invalid type: integer, expected a string"},
  };
  for (const auto& r : rows) {
    auto c = invoke(table, state, "list_objects", r.args);
    ASSERT_TRUE(c.handled);
    auto [kind, text] = c.responder->wait();
    EXPECT_EQ(kind, r.kind) << r.args;
    EXPECT_EQ(text, r.text) << r.args;
  }
}

TEST(Dispatch, AnswerForms) {
  AppState state;
  auto table = sample_table();
  struct Row {
    const char* name;
    const char* kind;
    std::string text;
  };
  const Row rows[] = {
      {"fail", "reject_json",
       R"({"code":"no_such_bucket","message":"The bucket does not exist.","retryable":false})"},
      {"preview_object", "bytes", std::string("a\0b", 3)},
      {"bad_utf8", "reject_json", ""},
      {"throws", "reject_json", R"({"code":"internal","message":"oops","retryable":false})"},
  };
  for (const auto& r : rows) {
    auto c = invoke(table, state, r.name, "{}");
    auto [kind, text] = c.responder->wait();
    EXPECT_EQ(kind, r.kind) << r.name;
    if (std::string_view(r.name) == "bad_utf8") {
      auto v = json_parse(text);  // the writer's error text as a JSON string
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->is_string());
    } else {
      EXPECT_EQ(text, r.text) << r.name;
    }
  }
}

TEST(Dispatch, SlowCommandDoesNotDelayALaterOne) {
  AppState state;
  CommandTable table;
  auto [release_tx, release_rx] = make_oneshot<int>();
  auto gate = std::make_shared<OneShotReceiver<int>>(std::move(release_rx));
  table.add("list_buckets", [gate](AppState&, const Args&) -> CommandOutcome {
    (void)gate->recv();
    return null_answer();
  });
  table.add("get_settings", [](AppState&, const Args&) -> CommandOutcome { return json_answer(Json("s")); });
  auto slow = invoke(table, state, "list_buckets", "{}");
  auto fast = invoke(table, state, "get_settings", "{}");
  EXPECT_EQ(fast.responder->wait().second, "\"s\"");  // answered while list_buckets still waits
  release_tx.send(1);
  EXPECT_EQ(slow.responder->wait().second, "null");
}

TEST(Dispatch, ChannelArguments) {
  struct Sink : Channel {
    void send(const Json&) override {}
    void close() override {}
  };
  Json args = *json_parse(R"({"onBatch":"__CHANNEL__:1","bad":5})");
  Args a("search_objects", args, [](const Json& v) -> std::shared_ptr<Channel> {
    if (v.is_string()) return std::make_shared<Sink>();
    return nullptr;
  });
  EXPECT_TRUE(a.channel("onBatch"));
  EXPECT_EQ(a.channel("bad").error().text,
            "invalid args `bad` for command `search_objects`: invalid type: integer, expected a callback channel");
  EXPECT_EQ(a.channel("none").error().text,
            "invalid args `none` for command `search_objects`: command search_objects missing required key none");
}

}  // namespace
}  // namespace ostrel::commands
