#include "core/logging.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {

using core::format_log_line;
using core::LogFilter;
using core::LogLevel;
using core::no_color_requested;

namespace {

TEST(LogFilter, EnvironmentValues) {
  struct Row {
    const char* value;  // nullptr: unset
    const char* target;
    LogLevel level;
    bool enabled;
  };
  const Row rows[] = {
      {nullptr, "ostrel_lib", LogLevel::Info, true},
      {nullptr, "ostrel_lib::storage::db", LogLevel::Info, true},
      {nullptr, "ostrel_lib::storage::db", LogLevel::Debug, false},
      {nullptr, "ostrel_library", LogLevel::Info, false},  // not below ostrel_lib
      {nullptr, "hyper", LogLevel::Info, false},
      {nullptr, "hyper", LogLevel::Warn, true},
      {"", "ostrel_lib", LogLevel::Error, false},  // no directives: nothing passes
      {",,", "ostrel_lib", LogLevel::Error, false},
      {"debug", "anything", LogLevel::Debug, true},
      {"ostrel_lib::storage=trace,error", "ostrel_lib::storage::repo", LogLevel::Trace, true},
      {"ostrel_lib::storage=trace,error", "ostrel_lib", LogLevel::Warn, false},
      {"ostrel_lib=off,info", "ostrel_lib", LogLevel::Error, false},
      {"ostrel_lib=info,ostrel_lib::storage=warn", "ostrel_lib::storage::db", LogLevel::Info, false},
      {"WARN", "x", LogLevel::Warn, true},
      {"ostrel_lib=loud", "ostrel_lib", LogLevel::Info, true},   // bad directive: default
      {"ostrel_lib=loud", "ostrel_lib", LogLevel::Debug, false},
      {"debug,nonsense", "x", LogLevel::Debug, false},            // dropped whole
      {"=info", "x", LogLevel::Warn, true},
      {"\xff", "ostrel_lib", LogLevel::Info, true},              // not UTF-8: default
  };
  for (const auto& r : rows) {
    auto f = LogFilter::from_env_value(r.value);
    EXPECT_EQ(f.enabled(r.target, r.level), r.enabled)
        << (r.value ? r.value : "(unset)") << " " << r.target << " " << static_cast<int>(r.level);
  }
}

TEST(LogFilter, MaxLevel) {
  EXPECT_EQ(LogFilter::default_filter().max_level(), LogLevel::Info);
  EXPECT_EQ(LogFilter::from_env_value("").max_level(), std::nullopt);
  EXPECT_EQ(LogFilter::from_env_value("warn,a=trace").max_level(), LogLevel::Trace);
}

TEST(LogOutput, LineFormatAndColour) {
  using namespace std::chrono;
  SysTime t = sys_days(year(2026) / 12 / 15) + hours(5) + microseconds(1234567);
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "database opened", {{"path", "/x/ostrel.db"}, {"version", "1"}}, false),
            "2026-12-15T05:00:01.234567Z  WARN database opened path=/x/ostrel.db version=1");
  auto coloured = format_log_line(t, LogLevel::Error, "m", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_FALSE(no_color_requested(nullptr));
  EXPECT_FALSE(no_color_requested(""));
  EXPECT_TRUE(no_color_requested("1"));
}

}  // namespace
}  // namespace ostrel::core
