// A press that comes while keys passed to the page are not handled yet waits for them, with
// whatever follows it; the page's acknowledgements, frames and a silent page decide how long.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/input_order.hpp"

namespace ostrel::shell {
namespace {

using namespace std::chrono_literals;

struct Record {
  std::string* out;
  void operator()(std::string&& e) const { *out += e; }
};

// Runs the steps, separated by spaces: "Kx" a key x the page sees, "Px" a press x, "Ox" another
// event x (a release, a key the page does not see), "ack" the page handled a key, "away" and
// "here" keys go to a frame and back, "new" another page, "+N" N ms pass and the holder checks.
// Answers what was handed on, in order, and a "|" where the last step left presses held.
std::string run(const std::string& steps) {
  std::string out;
  using Order = InputOrder<std::string, Record>;
  Order order(Record{&out}, 2s);
  Order::Clock::time_point now{};
  std::istringstream in(steps);
  std::string s;
  while (in >> s) {
    const auto keep = [](std::string&& e) { return e; };
    if (s == "ack") order.key_handled(now);
    else if (s == "away") order.keys_elsewhere(now);
    else if (s == "here") order.keys_here();
    else if (s == "new") order.forget_keys(now);
    else if (s[0] == '+') {
      now += std::chrono::milliseconds(std::stoi(s.substr(1)));
      order.tick(now);
    } else {
      const InputKind kind = s[0] == 'K' ? InputKind::key_press : s[0] == 'P' ? InputKind::button_press : InputKind::other;
      order.input(s.substr(1), kind, now, keep);
    }
  }
  if (order.holding()) out += "|";
  return out;
}

TEST(InputOrder, PressesWaitForTheKeysBeforeThem) {
  struct Case {
    const char* name;
    const char* steps;
    const char* handed_on;
  };
  const Case cases[] = {
      {"a press with every key handled goes on at once", "Ka ack Kb ack Px Or", "abxr"},
      {"a press behind unhandled keys waits", "Ka Kb Px Or", "ab|"},
      {"the press goes on once the last key is handled", "Ka Kb Px Or ack ack", "abxr"},
      {"one key handled of two keeps it waiting", "Ka Kb Px Or ack", "ab|"},
      {"keys typed after a held press wait behind it", "Ka Px Kb Oy", "a|"},
      {"and go on after it in order", "Ka Px Kb Oy ack", "axby"},
      {"a second press waits for the keys after the first", "Ka Px Kb Py ack ack", "axby"},
      {"the second press stays held while the keys after the first are unhandled", "Ka Px Kb Py ack", "axb|"},
      {"releases and keys the page does not see hold nothing", "Ka Or Os", "ars"},
      {"acknowledgements of keys never passed count for nothing", "ack ack Ka Px", "a|"},
      {"a page that acknowledges nothing for 2 s is not waited for", "Ka Px +1900 +100", "ax"},
      {"each acknowledgement gives the page another 2 s", "Ka Kb Px +1900 ack +1900", "ab|"},
      {"after a silent page the next keys are counted afresh", "Ka Px +2000 Kb Py ack", "axby"},
      {"keys typed into a frame hold no press", "away Ka Kb Px", "abx"},
      {"leaving for a frame lets a held press go", "Ka Px away", "ax"},
      {"keys are counted again once they come back from the frame", "away Ka here Kb Px", "ab|"},
      {"another page acknowledges no key of the one before", "Ka Px new", "ax"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.handed_on) << c.name;
}

}  // namespace
}  // namespace ostrel::shell
