// Process-wide logging: structured records (level, target, message, fields) filtered by
// directives and written one line each to standard output.
//
// Filter text: directives split at commas, empty pieces skipped; each is "target=level" or a
// bare level (trace, debug, info, warn, error, off; any case). A record passes when the most
// specific directive whose target is the record's target or a module path above it
// ("ostrel_lib" covers "ostrel_lib::storage::db") admits its level; without one, a bare level
// decides; without that, nothing passes. A value with any unparsable directive (or not valid
// UTF-8) is dropped whole and the default "ostrel_lib=info,warn" applies.
//
// Line: "<UTC time> <LEVEL> <message> name=value ..."; the target is not shown. Colour codes
// unless NO_COLOR holds a non-empty value.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.hpp"

namespace ostrel::core {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::string_view kDefaultLogFilter = "ostrel_lib=info,warn";
inline constexpr std::string_view kLogTarget = "ostrel_lib";

class LogFilter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: every target
    std::optional<LogLevel> level;      // none: off
    bool operator==(const Directive&) const = default;
  };

  // nullopt when a directive does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter for an environment value (nullptr: the variable is not set).
  static LogFilter from_env_value(const char* value);
  static LogFilter default_filter();

  bool enabled(std::string_view target, LogLevel level) const;
  // The most verbose level any directive admits; none when nothing passes.
  std::optional<LogLevel> max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct LogField {
  std::string_view name;
  std::string value;
};

// Installs the filter from OSTREL_LOG and the stdout sink; later calls do nothing. Records of the
// plain spdlog facade go to the same sink, limited to the filter's most verbose level.
void init_logging();

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The formatted line, without the newline.
std::string format_log_line(SysTime time, LogLevel level, std::string_view message,
                            const std::vector<LogField>& fields, bool color);
// Whether NO_COLOR (the given value; nullptr when unset) switches colour off.
bool no_color_requested(const char* value);

inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Info, target, message, f);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Warn, target, message, f);
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Error, target, message, f);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> f = {}) {
  log_event(LogLevel::Debug, target, message, f);
}

}  // namespace ostrel::core
