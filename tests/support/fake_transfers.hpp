// A transfer manager for command tests: it records what it is asked and answers what the test set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transfers/control.hpp"

namespace ostrel::testing {

class FakeTransfers : public transfers::TransferControl {
 public:
  std::atomic<std::uint64_t> pending{0};
  std::vector<std::pair<std::string, std::string>> running;  // bucket and key of running transfers
  std::vector<transfers::TransferSettings> applied;          // every settings change, in order
  std::vector<bool> cleared;                                  // include_failed of every clear
  int cancels = 0;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> calls;  // "cancel_all", "wait" and "shutdown" in order
  std::function<bool()> exited;    // whether the shell was already asked to exit, at shutdown

  void apply_transfer_settings(const transfers::TransferSettings& s) override { applied.push_back(s); }
  // The last settings applied; the defaults before any.
  transfers::TransferSettings current_settings() const override {
    return applied.empty() ? transfers::TransferSettings{} : applied.back();
  }
  void clear_finished(bool include_failed) override { cleared.push_back(include_failed); }
  std::uint64_t pending_count() const override { return pending.load(); }
  bool has_running_transfer(std::string_view bucket, std::string_view key) const override {
    for (const auto& [b, k] : running)
      if (b == bucket && k == key) return true;
    return false;
  }
  void cancel_all() override {
    ++cancels;
    calls.emplace_back("cancel_all");
  }
  // Idle at once: nothing is pending afterwards.
  bool wait_until_idle(std::chrono::milliseconds timeout) override {
    waits.push_back(timeout);
    calls.emplace_back("wait");
    pending = 0;
    return true;
  }
  void shutdown() override { calls.emplace_back(exited && exited() ? "shutdown after exit" : "shutdown"); }
};

}  // namespace ostrel::testing
