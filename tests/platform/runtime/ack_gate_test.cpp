// At most one pushed event unacknowledged: acknowledgements by number, the backstop, a fresh start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/ack_gate.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// One step: at `at` (from the start), acknowledge `ack` (0: reset; none: nothing), then send an
// event when the gate is open. `sends` is the number the event carries, 0 when none may go.
struct Step {
  std::chrono::seconds at;
  std::optional<std::uint64_t> ack;
  std::uint64_t sends;
};

TEST(AckGate, OneEventAwaitedAtATimeAndOnlyItsOwnNumberOpensTheGate) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"each acknowledgement lets the next event go",
       {{0s, {}, 1}, {1s, {}, 0}, {2s, 1, 2}, {3s, 2, 3}}},
      {"a repeated acknowledgement lets no second event go",
       {{0s, {}, 1}, {1s, 1, 2}, {2s, 1, 0}, {3s, {}, 0}}},
      {"an event left unacknowledged for the backstop lets the next go",
       {{0s, {}, 1}, {14s, {}, 0}, {15s, {}, 2}, {16s, {}, 0}}},
      {"a late acknowledgement after the backstop lets no third event go",
       {{0s, {}, 1}, {15s, {}, 2}, {16s, 1, 0}, {17s, {}, 0}, {18s, 2, 3}}},
      {"an acknowledgement of a number not sent yet changes nothing",
       {{0s, {}, 1}, {1s, 7, 0}, {2s, 1, 2}}},
      {"a fresh start stops waiting for what went out before",
       {{0s, {}, 1}, {1s, 0, 2}, {2s, 1, 0}, {3s, 2, 3}}},
      {"an acknowledgement before any event changes nothing",
       {{0s, 1, 1}, {1s, {}, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckGate gate(15s);
    const AckGate::Clock::time_point start{};
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      const auto now = start + s.at;
      if (s.ack) {
        if (*s.ack == 0) {
          gate.reset();
        } else {
          gate.ack(*s.ack);
        }
      }
      std::uint64_t sent = 0;
      if (gate.open(now)) sent = gate.sent(now);
      EXPECT_EQ(sent, s.sends);
    }
  }
}

TEST(AckGate, OpensAtTheBackstopOfTheAwaitedEvent) {
  AckGate gate(15s);
  const AckGate::Clock::time_point t{};
  EXPECT_FALSE(gate.opens_at());
  const std::uint64_t n = gate.sent(t + 3s);
  EXPECT_EQ(gate.opens_at(), t + 18s);
  EXPECT_TRUE(gate.ack(n));
  EXPECT_FALSE(gate.opens_at());
}

}  // namespace
}  // namespace ostrel
