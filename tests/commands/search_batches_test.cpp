// The search's batches to the page: at most one unacknowledged, the rest merged, the last always sent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/browse_search.hpp"

namespace ostrel::commands {
namespace {

using namespace std::chrono_literals;
using aws::SearchBatch;
using core::ErrorCode;
using core::new_app_error;

SearchBatch batch(std::vector<std::string> keys, std::uint64_t scanned, bool done = false) {
  SearchBatch b;
  b.searchId = "s";
  for (auto& k : keys) b.matches.push_back(aws::ObjectEntry{.key = std::move(k)});
  b.scanned = scanned;
  b.done = done;
  return b;
}

std::vector<std::string> keys_of(const SearchBatch& b) {
  std::vector<std::string> out;
  for (const auto& m : b.matches) out.push_back(m.key);
  return out;
}

struct GateCase {
  const char* name;
  std::function<void(SearchBatchGate& g)> run;
  // What was sent: the keys and the scanned count of each batch, in order.
  std::vector<std::pair<std::vector<std::string>, std::uint64_t>> sent;
  bool last_done = false;
};

TEST(SearchBatches, AtMostOneUnacknowledgedBatchAndTheRestMerged) {
  const std::vector<GateCase> cases = {
      {"the first batch goes at once, the next ones wait merged for the acknowledgement",
       [](SearchBatchGate& g) {
         g.offer(batch({"a"}, 1000));
         g.offer(batch({"b"}, 2000));
         g.offer(batch({}, 3000));
         g.offer(batch({"c", "d"}, 4000));
       },
       {{{"a"}, 1000}}},
      {"an acknowledgement sends what waited, the next one frees the gate",
       [](SearchBatchGate& g) {
         g.offer(batch({"a"}, 1000));
         g.offer(batch({"b"}, 2000));
         g.offer(batch({"c"}, 3000));
         g.ack();
         g.ack();
         g.offer(batch({"d"}, 4000));
       },
       {{{"a"}, 1000}, {{"b", "c"}, 3000}, {{"d"}, 4000}}},
      {"the last batch goes out once acknowledged",
       [](SearchBatchGate& g) {
         g.offer(batch({"a"}, 1000));
         g.offer(batch({"b"}, 2000, true));
         std::thread page([&g] {
           std::this_thread::sleep_for(20ms);
           g.ack();
         });
         g.finish(CancelToken(), 20s);
         page.join();
       },
       {{{"a"}, 1000}, {{"b"}, 2000}},
       true},
      {"the last batch goes out without an acknowledgement once the wait is over",
       [](SearchBatchGate& g) {
         g.offer(batch({"a"}, 1000));
         g.offer(batch({"b"}, 2000, true));
         g.finish(CancelToken(), 1ms);
       },
       {{{"a"}, 1000}, {{"b"}, 2000}},
       true},
      {"a cancelled search sends what waits without waiting",
       [](SearchBatchGate& g) {
         g.offer(batch({"a"}, 1000));
         g.offer(batch({}, 2000, true));
         CancelToken cancelled;
         cancelled.cancel();
         g.finish(cancelled, 1h);
       },
       {{{"a"}, 1000}, {{}, 2000}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SearchBatch> sent;
    SearchBatchGate gate([&](const SearchBatch& b) { sent.push_back(b); });
    c.run(gate);
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(keys_of(sent[i]), c.sent[i].first) << i;
      EXPECT_EQ(sent[i].scanned, c.sent[i].second) << i;
    }
    EXPECT_EQ(sent.back().done, c.last_done);
  }
}

TEST(SearchBatches, AMergedBatchKeepsTheLatestEndAndAnyError) {
  std::vector<SearchBatch> sent;
  SearchBatchGate gate([&](const SearchBatch& b) { sent.push_back(b); });
  gate.offer(batch({"a"}, 1));
  SearchBatch failed = batch({"b"}, 2);
  failed.error = new_app_error(ErrorCode::Network, "Lost.");
  gate.offer(failed);
  SearchBatch last = batch({}, 3, true);
  last.limitReached = true;
  gate.offer(last);
  gate.ack();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].done);
  EXPECT_TRUE(sent[1].limitReached);
  ASSERT_TRUE(sent[1].error);
  EXPECT_EQ(sent[1].error->message, "Lost.");
  EXPECT_EQ(keys_of(sent[1]), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace ostrel::commands
