// The search's batches to the page: at most one unacknowledged, the rest merged, the last always
// sent; an acknowledgement names its batch, and one not given in time lets the next batch go.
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

// Keys come in by value so each string can be moved into its entry. limitReached and error are not
// touched here; a test that needs them sets them on the returned batch.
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

// A gate on a clock the test moves, recording what it sends with the number each carries.
struct Harness {
  std::vector<SearchBatch> sent;
  std::vector<std::uint64_t> seqs;
  SearchBatchGate::Clock::time_point now{};
  // Both lambdas capture this, so a Harness has to stay where it was built; a copy would still
  // record into the old object. The vectors and the clock are declared before the gate because
  // members are built in order and destroyed in reverse, so they exist for as long as the gate can
  // call back.
  SearchBatchGate gate{[this](const SearchBatch& b, std::uint64_t seq) {
                         sent.push_back(b);
                         seqs.push_back(seq);
                       },
                       kSearchAckWait, [this] { return now; }};
  // Needs at least one batch sent already, since back() on an empty vector is undefined.
  std::uint64_t last() const { return seqs.back(); }
};

struct GateCase {
  const char* name;
  std::function<void(Harness& h)> run;
  // What was sent: the keys and the scanned count of each batch, in order.
  std::vector<std::pair<std::vector<std::string>, std::uint64_t>> sent;
  // Compared with the done flag of the final batch sent, not with that of the final batch offered.
  bool last_done = false;
};

TEST(SearchBatches, AtMostOneUnacknowledgedBatchAndTheRestMerged) {
  const std::vector<GateCase> cases = {
      {"the first batch goes at once, the next ones wait merged for the acknowledgement",
       [](Harness& h) {
         // Nothing is outstanding, so this goes at once. The three offers after it are held: b, c,
         // d and the count 4000 never reach the callback, and just {a}, 1000 is expected.
         h.gate.offer(batch({"a"}, 1000));
         h.gate.offer(batch({"b"}, 2000));
         h.gate.offer(batch({}, 3000));
         h.gate.offer(batch({"c", "d"}, 4000));
       },
       {{{"a"}, 1000}}},
      {"an acknowledgement sends what waited, the next one frees the gate",
       [](Harness& h) {
         h.gate.offer(batch({"a"}, 1000));
         h.gate.offer(batch({"b"}, 2000));
         h.gate.offer(batch({"c"}, 3000));
         // Releases b and c as one batch: the keys are joined, but scanned is the later running
         // count, 3000, not the sum 5000. The second acknowledgement finds nothing waiting, so d
         // is sent as soon as it is offered.
         h.gate.ack(h.last());
         h.gate.ack(h.last());
         h.gate.offer(batch({"d"}, 4000));
       },
       {{{"a"}, 1000}, {{"b", "c"}, 3000}, {{"d"}, 4000}}},
      {"a repeated acknowledgement lets no second batch go",
       [](Harness& h) {
         h.gate.offer(batch({"a"}, 1000));
         h.gate.ack(h.last());
         h.gate.offer(batch({"b"}, 2000));
         // This is the number of a, already acknowledged, while b is the one outstanding. Were any
         // acknowledgement accepted, c would go out as a third batch.
         h.gate.ack(h.seqs.front());
         h.gate.offer(batch({"c"}, 3000));
       },
       {{{"a"}, 1000}, {{"b"}, 2000}}},
      {"a batch left unacknowledged for the backstop lets the next go while the search runs",
       [](Harness& h) {
         h.gate.offer(batch({"a"}, 1000));
         // One second short of the wait, so b is still held. The next second makes the elapsed
         // time exactly kSearchAckWait, which is enough: c goes together with b. That send starts
         // a new wait, so d is held.
         h.now += kSearchAckWait - 1s;
         h.gate.offer(batch({"b"}, 2000));
         h.now += 1s;
         h.gate.offer(batch({"c"}, 3000));
         h.gate.offer(batch({"d"}, 4000));
       },
       {{{"a"}, 1000}, {{"b", "c"}, 3000}}},
      {"a late acknowledgement after the backstop lets no third batch go",
       [](Harness& h) {
         h.gate.offer(batch({"a"}, 1000));
         h.now += kSearchAckWait;
         h.gate.offer(batch({"b"}, 2000));
         h.gate.offer(batch({"c"}, 3000));
         // Names a, although b has been outstanding since the backstop let it go. c must stay and
         // merge with d until b's own number arrives.
         h.gate.ack(h.seqs.front());
         h.gate.offer(batch({"d"}, 4000));
         h.gate.ack(h.last());
       },
       {{{"a"}, 1000}, {{"b"}, 2000}, {{"c", "d"}, 4000}}},
      {"the last batch goes out once acknowledged",
       [](Harness& h) {
         h.gate.offer(batch({"a"}, 1000));
         h.gate.offer(batch({"b"}, 2000, true));
         // Read before the thread starts, because finish may append to seqs on this thread while
         // the other one is running.
         const std::uint64_t first = h.last();
         std::thread page([&h, first] {
           std::this_thread::sleep_for(20ms);
           h.gate.ack(first);
         });
         // The test clock is not moved here, so on that clock the backstop cannot pass and the
         // acknowledgement has to release b.
         h.gate.finish(CancelToken());
         // The thread uses h by reference, and a std::thread destroyed while still joinable ends
         // the program.
         page.join();
       },
       {{{"a"}, 1000}, {{"b"}, 2000}},
       true},
      {"the last batch goes out without an acknowledgement once the backstop passed",
       [](Harness& h) {
         h.gate.offer(batch({"a"}, 1000));
         h.gate.offer(batch({"b"}, 2000, true));
         h.now += kSearchAckWait;
         h.gate.finish(CancelToken());
       },
       {{{"a"}, 1000}, {{"b"}, 2000}},
       true},
      {"a cancelled search sends what waits without waiting",
       [](Harness& h) {
         h.gate.offer(batch({"a"}, 1000));
         // Has no keys but carries done, so it must still be sent.
         h.gate.offer(batch({}, 2000, true));
         CancelToken cancelled;
         cancelled.cancel();
         h.gate.finish(cancelled);
       },
       {{{"a"}, 1000}, {{}, 2000}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.run(h);
    // Fatal on a mismatch, because the loop indexes both vectors with the same i.
    ASSERT_EQ(h.sent.size(), c.sent.size());
    for (std::size_t i = 0; i < h.sent.size(); ++i) {
      EXPECT_EQ(keys_of(h.sent[i]), c.sent[i].first) << i;
      EXPECT_EQ(h.sent[i].scanned, c.sent[i].second) << i;
    }
    EXPECT_EQ(h.sent.back().done, c.last_done);
  }
}

TEST(SearchBatches, AMergedBatchKeepsTheLatestEndAndAnyError) {
  std::vector<SearchBatch> sent;
  std::uint64_t seq = 0;
  SearchBatchGate gate([&](const SearchBatch& b, std::uint64_t n) {
    sent.push_back(b);
    seq = n;
  });
  gate.offer(batch({"a"}, 1));
  SearchBatch failed = batch({"b"}, 2);
  // The error sits in the middle batch and the one after it has none, so a merge that simply took
  // the newest batch's fields would lose it.
  failed.error = new_app_error(ErrorCode::Network, "Lost.");
  gate.offer(failed);
  SearchBatch last = batch({}, 3, true);
  last.limitReached = true;
  gate.offer(last);
  // seq was set by the callback when a was sent, so this releases the other two batches merged
  // into one.
  gate.ack(seq);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].done);
  EXPECT_TRUE(sent[1].limitReached);
  ASSERT_TRUE(sent[1].error);
  EXPECT_EQ(sent[1].error->message, "Lost.");
  EXPECT_EQ(keys_of(sent[1]), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace ostrel::commands
