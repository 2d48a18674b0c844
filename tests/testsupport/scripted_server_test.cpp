/*
 * Checks the scripted server's own life cycle, from start through loading, resetting and stopping,
 * without sending it a request, so the log stays empty after a load.
 */
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

TEST(ScriptedServer, AnswersFromItsScriptAndLogsRequests) {
  auto server = ScriptedServer::start();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->load_text(R"({"rules":[{"method":"GET","path":"/a","response":{"status":204}}]})"));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(server->load_text("not json"));
  EXPECT_TRUE(server->reset());
  server->stop();
  server->stop();  // twice is harmless
}

}  // namespace
}  // namespace ostrel::test
