/*
 * Parses a filter text into directives, decides from them whether a record may pass, and renders
 * each passing record as one line on stdout. init_logging builds a single heap object with the
 * filter, the colour choice and the structured logger, and publishes it through logging(); before
 * that, log_event drops its records. Two spdlog loggers share one StdoutSink: "ostrel" carries
 * lines that log_event has already formatted, the unnamed default logger carries bare messages
 * that the sink formats itself. Directive targets are matched on the first path only; the second
 * is limited by level alone.
 */
#include "core/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "platform/base/ascii.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::core {
namespace {

// A level name: Invalid, or the level (Off for "off").
enum class LevelParse { Invalid, Off, Ok };
LevelParse parse_level(std::string_view s, LogLevel& out) {
  const std::string l = ascii_lowered(s);
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug}, {"info", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"error", LogLevel::Error}};
  for (const auto& [name, level] : kNames)
    if (l == name) {
      out = level;
      return LevelParse::Ok;
    }
  return l == "off" ? LevelParse::Off : LevelParse::Invalid;
}

// A matching prefix must end at the end of the target or at "::", so "ostrel_lib" covers
// "ostrel_lib::db" but not "ostrel_library".
bool target_covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// INFO and WARN carry a leading space so that every level takes five columns and the messages line
// up.
std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "";
}

std::string_view level_color(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

LogLevel from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::warn: return LogLevel::Warn;
    // Besides err, this takes in critical, which has no counterpart in LogLevel.
    default: return LogLevel::Error;
  }
}

// An empty level means that no directive admits anything, and turns the logger off.
spdlog::level::level_enum to_spdlog(std::optional<LogLevel> l) {
  if (!l) return spdlog::level::off;
  switch (*l) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
  }
  return spdlog::level::off;
}

// Writes finished lines to stdout. Records of the plain facade arrive as bare messages and are
// formatted here; structured records arrive through the logger "ostrel" already formatted.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdoutSink(bool color) : color_(color) {}

 protected:
  // base_sink calls this with its mutex held, so lines from the two loggers do not interleave.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string line;
    // The logger name alone selects the path. It must match the name given in init_logging, or
    // structured lines would get a second timestamp and level.
    if (msg.logger_name == "ostrel") {
      line.assign(payload);
    } else {
      line = format_log_line(std::chrono::time_point_cast<std::chrono::nanoseconds>(msg.time),
                             from_spdlog(msg.level), payload, {}, color_);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  bool color_;
};

struct Logging {
  LogFilter filter;
  bool color = true;
  std::shared_ptr<spdlog::logger> logger;
};

Logging*& logging() {
  static Logging* l = nullptr;
  return l;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  // The bound is inclusive because start moves one past each comma. For "a=info,warn" (11
  // characters) start goes 0, 7, 12 and the loop ends; a trailing comma yields one more empty
  // piece, which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    Directive d;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view target = piece.substr(0, eq);
      if (target.empty() || target.find_first_of("[]{}\" ") != std::string_view::npos) return std::nullopt;
      LogLevel level{};
      auto r = parse_level(piece.substr(eq + 1), level);
      if (r == LevelParse::Invalid) return std::nullopt;
      d.target = std::string(target);
      // For "off" the level stays unset but the directive is still stored, so "x=off" silences x
      // even where a bare level would admit it.
      if (r == LevelParse::Ok) d.level = level;
    } else {
      LogLevel level{};
      auto r = parse_level(piece, level);
      if (r == LevelParse::Invalid) return std::nullopt;
      if (r == LevelParse::Ok) d.level = level;
    }
    f.directives_.push_back(std::move(d));
  }
  return f;
}

// Dereferenced unchecked: kDefaultLogFilter must always be a text that parse accepts.
LogFilter LogFilter::default_filter() { return *parse(kDefaultLogFilter); }

LogFilter LogFilter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  std::string_view v(value);
  if (utf8_lossy(v) != v) return default_filter();
  auto f = parse(v);
  return f ? std::move(*f) : default_filter();
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      // All covering targets are prefixes of the same target, so the longest is the most specific.
      // With >= the later of two equal ones wins: "a=info,a=debug" uses debug. The last bare level
      // wins likewise.
      bare = &d;
    } else if (target_covers(*d.target, target) && (best == nullptr || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  const Directive* use = best != nullptr ? best : bare;
  if (use == nullptr || !use->level) return false;
  // Levels grow with severity. Under "ostrel_lib=info,warn" an Info record from "ostrel_lib::db"
  // passes, while one from "other" needs at least Warn.
  return level >= *use->level;
}

// The most verbose level is the smallest enum value, so "ostrel_lib=info,warn" gives Info.
// Directives that are off do not count.
std::optional<LogLevel> LogFilter::max_level() const {
  std::optional<LogLevel> most;
  for (const auto& d : directives_)
    if (d.level && (!most || *d.level < *most)) most = d.level;
  return most;
}

bool no_color_requested(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  std::string_view v(value);
  // A value that is not valid UTF-8 counts as unset and leaves colour on.
  return utf8_lossy(v) == v;
}

std::string format_log_line(SysTime time, LogLevel level, std::string_view message,
                            const std::vector<LogField>& fields, bool color) {
  using namespace std::chrono;
  // Microsecond precision, always six digits.
  std::string ts = format_rfc3339(floor<seconds>(time));
  ts.pop_back();  // "Z"
  char frac[32];
  // floor rounds towards the earlier second, so the remainder is not negative even for times
  // before 1970. 42 microseconds print as ".000042Z"; finer digits are cut off.
  std::snprintf(frac, sizeof frac, ".%06lldZ",
                static_cast<long long>(duration_cast<microseconds>(time - floor<seconds>(time)).count()));
  ts += frac;

  std::string line;
  if (color) line += "\x1b[2m" + ts + "\x1b[0m ";
  else line += ts + " ";
  if (color) {
    line += level_color(level);
    line += level_name(level);
    line += "\x1b[0m ";
  } else {
    line += level_name(level);
    line += ' ';
  }
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += f.name;
    if (color) line += "\x1b[0m\x1b[2m";
    line += '=';
    if (color) line += "\x1b[0m";
    line += f.value;
  }
  return line;
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* l = new Logging();  // lives for the whole process
    l->filter = LogFilter::from_env_value(std::getenv("OSTREL_LOG"));
    l->color = !no_color_requested(std::getenv("NO_COLOR"));
    // setvbuf must come before any other operation on stdout, so init_logging has to run before
    // anything is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto sink = std::make_shared<StdoutSink>(l->color);
    l->logger = std::make_shared<spdlog::logger>("ostrel", sink);
    // log_event has already applied the filter, so this logger lets everything through and flushes
    // after each record.
    l->logger->set_level(spdlog::level::trace);
    l->logger->flush_on(spdlog::level::trace);
    auto facade = std::make_shared<spdlog::logger>("", sink);
    facade->set_level(to_spdlog(l->filter.max_level()));
    spdlog::set_default_logger(facade);
    // Published last, once the object is complete. The pointer itself is not synchronised, so
    // init_logging should return before other threads log.
    logging() = l;
  });
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  Logging* l = logging();
  if (l == nullptr || !l->filter.enabled(target, level)) return;
  std::string line = format_log_line(now_utc(), level, message, std::vector<LogField>(fields), l->color);
  // The level passed here does not reach the output, since the line already names the real one.
  // The "{}" keeps braces in the line from being read as format fields.
  l->logger->log(spdlog::level::info, "{}", line);
}

}  // namespace ostrel::core
