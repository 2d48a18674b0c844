/*
 * Drives the copy, delete and rename commands as JSON calls through a CommandTable and checks what
 * they leave in a transfer manager. The fixture registers the commands, shares one manager between
 * the command state and the checks, and tells the executor to hold before a job can start. A call
 * ends in one of three ways: an ArgError when its arguments do not decode, an AppError when a
 * decoded request is turned down, or a JSON id for the queued work. The tests therefore pair
 * refusals with a check that the manager still has no views.
 */
#include "commands/transfer_copies.hpp"

#include <gtest/gtest.h>

#include "commands/state.hpp"
#include "transfers/manager.hpp"
#include "transfers/manager_fixture.hpp"
#include "support/command_call.hpp"

namespace ostrel::commands {

using transfers::TransferKind;
using transfers::TransferView;

using core::new_app_error;
using core::AppError;
using core::ErrorCode;

namespace {

using testing_transfers::ManagerHarness;
using testing_transfers::settings_with;

class TransferCopyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.executor->hold = true;
    state_.transfers = h_.manager;
    register_transfer_copy_commands(table_);
  }
  CommandOutcome call(const std::string& name, Json args) {
    return testing::call_command(table_, state_, name, args);
  }
  Json copy_args() const {
    return {{"profileId", h_.profile.to_string()},
            {"srcBucket", "bk"},
            {"items", Json::array({{{"key", "photos/a.jpg"}, {"size", 5}}})},
            {"dstBucket", "other"},
            {"dstPrefix", "in"},
            {"mode", "copy"},
            {"conflict", "skip"}};
  }
  // Expects the failure to come from decoding. EXPECT_FALSE does not stop the test, so the variant
  // is checked before it is read; the marker text contains none of the fragments the callers
  // search for, so their check fails too.
  std::string refusal(const CommandOutcome& o) {
    EXPECT_FALSE(o);
    if (o || !std::holds_alternative<ArgError>(o.error())) return "<not a refusal>";
    return std::get<ArgError>(o.error()).text;
  }
  // The counterpart of refusal() for requests that decoded and were then turned down. A wrong
  // outcome yields a default AppError instead of an exception from std::get.
  AppError error_of(const CommandOutcome& o) {
    EXPECT_FALSE(o);
    if (o || !std::holds_alternative<AppError>(o.error())) return {};
    return std::get<AppError>(o.error());
  }
  std::vector<TransferView> views() { return h_.manager->list_views(std::nullopt, 0, 100); }

  ManagerHarness h_{settings_with(1)};
  AppState state_;
  CommandTable table_;
};

TEST_F(TransferCopyCommands, CopyArgumentsDecodeAsTheRecord) {
  // Missing keys are reported in the record's order.
  for (const char* key : {"profileId", "srcBucket", "items", "dstBucket", "dstPrefix", "mode", "conflict"}) {
    Json args = copy_args();
    args.erase(key);
    // The whole record travels under one "args" parameter, while enqueue_delete and enqueue_rename
    // take their fields at the top level.
    EXPECT_NE(refusal(call("enqueue_copy", {{"args", args}})).find(std::string("missing field `") + key + "`"),
              std::string::npos)
        << key;
  }
  struct Bad {
    std::string what;
    Json args;
    std::string reason;
  };
  // Mode words are case-sensitive: "move" decodes further down, "Move" does not.
  Json move_word = copy_args();
  move_word["mode"] = "Move";
  Json negative = copy_args();
  negative["items"][0]["size"] = -1;
  Json fraction = copy_args();
  fraction["items"][0]["size"] = 1.5;
  // A record may also be given as an array by position. Two elements are too few: the expected 8
  // are the seven keys above plus confirmCrossBucket.
  Json short_array = Json::array({h_.profile.to_string(), "bk"});
  const std::vector<Bad> bad = {
      {"mode word", move_word, "`mode`"},
      {"negative size", negative, "`size`"},
      {"fractional size", fraction, "`size`"},
      {"short array", short_array, "struct CopyArgs with 8 elements"},
      {"not a record", Json("x"), "struct CopyArgs"},
  };
  for (const auto& b : bad) {
    EXPECT_NE(refusal(call("enqueue_copy", {{"args", b.args}})).find(b.reason), std::string::npos) << b.what;
  }
  EXPECT_TRUE(views().empty());

  // confirmCrossBucket absent or null is false; an item without size counts 0 bytes.
  Json move = copy_args();
  move["mode"] = "move";
  // The source bucket is "bk" and the target "other", so this move crosses buckets. It decodes,
  // hence an AppError and not an ArgError.
  EXPECT_EQ(error_of(call("enqueue_copy", {{"args", move}})).message,
            "Moving objects to a different bucket must be confirmed.");
  move["confirmCrossBucket"] = nullptr;
  EXPECT_FALSE(call("enqueue_copy", {{"args", move}}));
  move["confirmCrossBucket"] = true;
  // Items are accepted in both shapes: an object, here without its size, and a [key, size] array.
  move["items"] = Json::array({{{"key", "photos/b.jpg"}}, Json::array({"photos/c.jpg", 9})});
  auto r = call("enqueue_copy", {{"args", move}});
  ASSERT_TRUE(r);
  const auto v = views();
  ASSERT_EQ(v.size(), 2u);
  // The answer is the id of the batch that the two jobs share, not the id of a job.
  EXPECT_EQ(v[0].batch_id->to_string(), std::get<Json>(*r));
  EXPECT_EQ(v[0].kind, TransferKind::Move);
  // Built from the bucket, the prefix and the last segment of the key: "photos/b.jpg" under "in"
  // gives "in/b.jpg", with the missing slash supplied.
  EXPECT_EQ(v[0].destination, "other/in/b.jpg");
  EXPECT_EQ(v[0].bytes_total, 0u);
  EXPECT_EQ(v[1].bytes_total, 9u);
}

TEST_F(TransferCopyCommands, DeleteNeedsTheTypedBucketAndBuildsOneJob) {
  auto del = [&](std::vector<std::string> keys, std::vector<std::string> prefixes, std::string confirmed) {
    return call("enqueue_delete", {{"profileId", h_.profile.to_string()},
                                   {"bucket", "Photos"},
                                   {"keys", keys},
                                   {"prefixes", prefixes},
                                   {"confirmedBucket", confirmed}});
  };
  struct Refused {
    std::vector<std::string> keys, prefixes;
    std::string confirmed, message;
  };
  // The confirmation must equal "Photos" exactly, so another case or a trailing space is refused.
  // One empty key refuses the request even though "a" beside it is valid.
  const std::vector<Refused> refused = {
      {{"a"}, {}, "photos", "The delete confirmation does not match the target bucket."},
      {{"a"}, {}, "Photos ", "The delete confirmation does not match the target bucket."},
      {{}, {}, "Photos", "Nothing is selected."},
      {{"a", ""}, {}, "Photos", "The object key must not be empty."},
      {{"a"}, {"photos"}, "Photos", "Folder prefixes must end with \"/\"."},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(del(c.keys, c.prefixes, c.confirmed)), new_app_error(ErrorCode::InvalidInput, c.message))
        << c.message;
  }
  EXPECT_TRUE(views().empty());

  struct Named {
    std::vector<std::string> keys, prefixes;
    std::string name, key;
  };
  // A single selection is named after its last segment, without the slash of a prefix. Several are
  // counted, keys and prefixes together: 2 + 1 gives "3 items", and the job's key is then the
  // first key.
  const std::vector<Named> named = {
      {{"a/b.txt"}, {}, "b.txt", "a/b.txt"},
      {{}, {"photos/"}, "photos", "photos/"},
      {{"x", "y"}, {"p/"}, "3 items", "x"},
  };
  for (const auto& c : named) {
    auto r = del(c.keys, c.prefixes, "Photos");
    ASSERT_TRUE(r) << c.name;
    const auto found = h_.manager->find(Uuid::parse(std::get<Json>(*r).get<std::string>()).value());
    ASSERT_TRUE(found) << "the answer is the job's id";
    EXPECT_EQ(found->view.name, c.name);
    EXPECT_EQ(found->view.key, c.key);
    EXPECT_EQ(found->view.kind, TransferKind::Delete);
    // A delete is one job outside any batch, which is why the answer could be looked up as a job
    // id above.
    EXPECT_FALSE(found->view.batch_id);
    EXPECT_EQ(found->view.destination, "Photos");
  }
}

TEST_F(TransferCopyCommands, RenameChecksTheNewNameFirst) {
  // Three spaces count as no name at all, and the tab stands for the control characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "Enter a name."},
      {"a/b", "Names cannot contain \"/\"."},
      {"a\tb", "Names cannot contain control characters."},
  };
  for (const auto& [name, message] : cases) {
    auto r = call("enqueue_rename", {{"profileId", h_.profile.to_string()},
                                     {"bucket", "bk"},
                                     {"key", "photos/a.jpg"},
                                     {"size", 3},
                                     {"newName", name}});
    EXPECT_EQ(error_of(r), new_app_error(ErrorCode::InvalidInput, message)) << message;
  }
  // A refused name must leave nothing queued.
  EXPECT_TRUE(views().empty());
}

}  // namespace
}  // namespace ostrel::commands
