// Native dialogs answered from the automation file: keys, forms and a file read afresh each time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/shell/shell.hpp"

namespace ostrel::shell {
namespace {

// Points the environment variable at a file named after the process id, so test processes running
// side by side don't answer each other's dialogs. The file doesn't exist until a test writes it.
class AutomationDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() / ("ostrel-dialogs-" + std::to_string(::getpid()) + ".json");
    setenv("OSTREL_AUTOMATION_DIALOGS", file_.c_str(), 1);
    config_.automation = true;
  }
  void TearDown() override {
    unsetenv("OSTREL_AUTOMATION_DIALOGS");
    std::filesystem::remove(file_);
  }
  void write(const std::string& text) { std::ofstream(file_) << text; }
  // Returns nullopt for a cancelled dialog, which differs from an empty list. The callback writes
  // to locals of this method, so it has to run before pick_files returns; the check on called
  // requires that.
  std::optional<std::vector<std::string>> files(App& app) {
    std::optional<std::vector<std::string>> out;
    bool called = false;
    app.pick_files("t", {}, "", [&](std::optional<std::vector<DialogEntry>> got) {
      called = true;
      if (!got) return;
      out.emplace();
      // Path and address are joined into one string so a single comparison covers both; an entry
      // without a path would start with the bar.
      for (auto& e : *got) out->push_back(e.path.value_or("") + "|" + e.uri);
    });
    EXPECT_TRUE(called);
    return out;
  }
  std::filesystem::path file_;
  ShellConfig config_;
};

TEST_F(AutomationDialogs, EachDialogReadsItsKeyAfresh) {
  App app(config_, Hooks{});
  write(R"({"pickFiles":["/tmp/a b.txt","/tmp/c"],"pickFolder":"/tmp/d","pickFolders":["/tmp/e","/tmp/f"],
           "saveFile":"/tmp/out.json","confirm":true})");
  // The space is percent-encoded in the address only; the path keeps it as it is.
  EXPECT_EQ(files(app), (std::vector<std::string>{"/tmp/a b.txt|file:///tmp/a%20b.txt", "/tmp/c|file:///tmp/c"}));

  std::vector<std::string> folders;
  // The second argument selects the key: false reads the single string of pickFolder, true the
  // array of pickFolders. A cancelled answer would make value() throw and fail the test.
  app.pick_folders("t", false, "", [&](auto got) { for (auto& e : got.value()) folders.push_back(*e.path); });
  app.pick_folders("t", true, "", [&](auto got) { for (auto& e : got.value()) folders.push_back(*e.path); });
  EXPECT_EQ(folders, (std::vector<std::string>{"/tmp/d", "/tmp/e", "/tmp/f"}));

  std::optional<std::string> saved;
  app.save_file("t", "x", {}, "", [&](auto got) { if (got) saved = *got->path; });
  EXPECT_EQ(saved, "/tmp/out.json");
  bool confirmed = false;
  app.confirm("t", "m", "ok", "cancel", [&](bool v) { confirmed = v; });
  EXPECT_TRUE(confirmed);

  // Changed between dialogs: the next dialog sees the new file. Missing keys, null and a file
  // that is not an object all answer as cancelled.
  for (const char* text : {R"({"confirm":false})", R"({})", R"({"pickFiles":null,"confirm":null})", "not json"}) {
    write(text);
    EXPECT_EQ(files(app), std::nullopt) << text;
    // Starts as true, the opposite of the expected answer, so a callback that is never called
    // fails too.
    bool c = true;
    app.confirm("t", "m", "ok", "cancel", [&](bool v) { c = v; });
    EXPECT_FALSE(c) << text;
  }
  // A missing file also answers as cancelled.
  std::filesystem::remove(file_);
  EXPECT_EQ(files(app), std::nullopt);
}

}  // namespace
}  // namespace ostrel::shell
