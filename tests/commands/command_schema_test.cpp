// The command table's declarations: arguments read from the declared struct, the printed schema,
// and the page's committed copy of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/dispatch.hpp"
#include "commands/program_commands.hpp"
#include "commands/state.hpp"
#include "support/answer_shape.hpp"
#include "support/command_call.hpp"

namespace ostrel::commands {

using core::json_dump;
using core::json_dump_pretty;
using core::json_parse;

namespace {

struct SampleArgs {
  Uuid profile_id;
  std::optional<std::int32_t> max_keys;
  SecretString password;
  std::vector<std::string> keys;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("maxKeys", max_keys);
    f("password", password);
    f("keys", keys);
  }
};

CommandTable declared_table() {
  CommandTable t;
  t.add<SampleArgs>("sample", "string", [](AppState&, const SampleArgs& a) -> CommandOutcome {
    return json_answer(Json(a.profile_id.to_string() + " " + (a.max_keys ? std::to_string(*a.max_keys) : "-") + " " +
                            std::string(a.password.view()) + " " + std::to_string(a.keys.size())));
  });
  return t;
}

std::string declared_outcome_text(const CommandOutcome& o) {
  if (!o) {
    if (const auto* arg = std::get_if<ArgError>(&o.error())) return "arg: " + arg->text;
    return "app: " + std::get<core::AppError>(o.error()).message;
  }
  return json_dump(std::get<Json>(*o));
}

TEST(CommandSchema, DeclaredArgumentsAreReadInOrderAndTheFirstFailureAnswers) {
  AppState state;
  const CommandTable table = declared_table();
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Row {
    std::string args;
    std::string answer;
  };
  const Row rows[] = {
      {R"({"profileId":")" + id + R"(","password":"pw","keys":["a"]})", "\"" + id + " - pw 1\""},
      {R"({"profileId":")" + id + R"(","maxKeys":null,"password":"pw","keys":[]})", "\"" + id + " - pw 0\""},
      {R"({"profileId":")" + id + R"(","maxKeys":7,"password":"pw","keys":[],"other":1})", "\"" + id + " 7 pw 0\""},
      {R"({"maxKeys":"x"})",
       "arg: invalid args `profileId` for command `sample`: command sample missing required key profileId"},
      {R"({"profileId":")" + id + R"(","maxKeys":"x"})",
       "arg: invalid args `maxKeys` for command `sample`: invalid type: string, expected i32"},
      {R"({"profileId":")" + id + R"(","password":5})",
       "arg: invalid args `password` for command `sample`: invalid type: integer, expected a string"},
      {R"({"profileId":")" + id + R"(","password":"pw"})",
       "arg: invalid args `keys` for command `sample`: command sample missing required key keys"},
  };
  for (const auto& r : rows) {
    Json args = *json_parse(r.args);
    EXPECT_EQ(declared_outcome_text(testing::call_command(table, state, "sample", args)), r.answer) << r.args;
  }
}

TEST(CommandSchema, ASecretArgumentIsWipedInTheRequest) {
  AppState state;
  const CommandTable table = declared_table();
  Json args = {{"profileId", "67e55044-10b1-426f-9247-bb680e5fe0c8"}, {"password", "hunter2"}, {"keys", Json::array()}};
  ASSERT_TRUE(testing::call_command(table, state, "sample", args));
  EXPECT_EQ(args["password"].get<std::string>().find("hunter2"), std::string::npos);
}

TEST(CommandSchema, PrintsArgumentsAnswersAndEachRecordOnce) {
  CommandTable t = declared_table();
  const Json point = shape::record("Point", {{"x", "integer"}, {"label", shape::optional(shape::nullable("string"))}});
  t.add("b_point", shape::array(point), [](AppState&) { return null_answer(); });
  t.add("a_point", shape::nullable(point), [](AppState&) { return null_answer(); });
  const Json schema = command_schema(t);
  EXPECT_EQ(json_dump(schema), json_dump(*json_parse(R"({
    "commands": [
      {"name": "a_point", "args": [], "answer": {"nullable": {"ref": "Point"}}},
      {"name": "b_point", "args": [], "answer": {"array": {"ref": "Point"}}},
      {"name": "sample", "args": [
        {"key": "profileId", "type": "uuid", "required": true},
        {"key": "maxKeys", "type": "integer", "required": false},
        {"key": "password", "type": "string", "required": true, "secret": true},
        {"key": "keys", "type": {"array": "string"}, "required": true}],
       "answer": "string"}],
    "types": {"Point": {"fields": {"x": "integer", "label": {"optional": {"nullable": "string"}}}}}
  })")));
}

TEST(CommandSchema, RefusesAnUndeclaredCommandAndTwoRecordsOfOneName) {
  CommandTable undeclared;
  undeclared.add("plain", [](AppState&, const Args&) { return null_answer(); });
  EXPECT_THROW(command_schema(undeclared), std::logic_error);

  CommandTable clash;
  clash.add("a", shape::record("R", {{"x", "integer"}}), [](AppState&) { return null_answer(); });
  clash.add("b", shape::record("R", {{"x", "string"}}), [](AppState&) { return null_answer(); });
  EXPECT_THROW(command_schema(clash), std::logic_error);
}

TEST(CommandSchema, AnswersAreCheckedAgainstTheirShape) {
  const Json type = shape::record("R", {{"id", "uuid"},
                                        {"n", shape::nullable("integer")},
                                        {"tags", shape::array(shape::enumeration({"a", "b"}))},
                                        {"more", shape::optional("boolean")}});
  struct Row {
    const char* value;
    std::vector<std::string> problems;
  };
  const Row rows[] = {
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","n":null,"tags":["a"]})", {}},
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","n":2,"tags":[],"more":true})", {}},
      {R"({"id":"x","n":1.5,"tags":["c"]})",
       {R"(answer.id: "x" is no uuid)", "answer.n: 1.5 is no integer", R"(answer.tags[0]: "c" is no one of ["a","b"])"}},
      {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","tags":[],"extra":1})",
       {"answer.n: missing from R", "answer.extra: not a field of R"}},
  };
  for (const auto& r : rows) EXPECT_EQ(testing::shape_problems(type, *json_parse(r.value)), r.problems) << r.value;
}

TEST(CommandSchema, ThePagesCopyIsWhatTheProgramPrints) {
  CommandTable table;
  register_program_commands(table);
  const std::string printed = json_dump_pretty(command_schema(table)) + "\n";
  const std::string path = OSTREL_SOURCE_DIR "/frontend/src/lib/commandSchema.json";
  std::ifstream in(path);
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_TRUE(committed.str() == printed)
      << path << " differs from the program's command schema: run scripts/command-schema.sh after building ostrel";
}

}  // namespace
}  // namespace ostrel::commands
