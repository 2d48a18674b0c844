#include "core/json.hpp"

namespace ostrel {

std::expected<Json, std::string> json_parse(std::string_view text, JsonParseOptions opts) {
  // nlohmann's parser is iterative; the callback bounds the depth and refuses duplicate keys.
  std::string failure;
  std::vector<std::vector<std::string>> keys;  // member names seen per open object
  std::size_t depth = 0;
  auto cb = [&](int d, Json::parse_event_t ev, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    (void)d;
    if (!failure.empty()) return false;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        if (++depth > opts.max_depth) {
          failure = "recursion limit exceeded";
          throw std::runtime_error(failure);
        }
        if (ev == E::object_start && opts.reject_duplicate_keys) keys.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        --depth;
        if (ev == E::object_end && opts.reject_duplicate_keys && !keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (opts.reject_duplicate_keys && !keys.empty()) {
          auto k = parsed.get<std::string>();
          for (const auto& seen : keys.back())
            if (seen == k) {
              failure = "duplicate field `" + k + "`";
              throw std::runtime_error(failure);
            }
          keys.back().push_back(std::move(k));
        }
        break;
      case E::value:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, true, false);
  } catch (const Json::parse_error& e) {
    std::string w = e.what();
    // Keep the reader's description, drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (auto p = w.find("] "); p != std::string::npos) w.erase(0, p + 2);
    return std::unexpected(w);
  } catch (const std::exception& e) {
    return std::unexpected(failure.empty() ? std::string(e.what()) : failure);
  }
}

std::string json_dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump_pretty(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string_view json_type_phrase(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace ostrel
