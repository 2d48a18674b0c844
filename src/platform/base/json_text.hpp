// A JSON text reader (RFC 8259) that builds any nlohmann::basic_json type.
//
// Every string is built in the tree's own string type and moved into place, so a tree whose
// string type and allocator zero their memory holds the only copies of its texts. Nesting is
// bounded (a deeper text fails with a reason instead of exhausting the stack); a member name that
// occurs twice in one object keeps its last value and is reported through `first_duplicate`.
// Reading takes time linear in the text's length, also for objects with many members; the
// optional bounds on values and members stop the reading as soon as one is passed.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/utf8.hpp"

namespace ostrel {

struct JsonTextOptions {
  std::size_t max_depth = 128;
  std::optional<std::string>* first_duplicate = nullptr;  // set to the first repeated member name
  // Each repetition of a member name in the outermost object, in reading order.
  std::vector<std::string>* outer_duplicates = nullptr;
  std::size_t max_values = 0;   // values in the whole text (each scalar, object and array); 0: no bound
  std::size_t max_members = 0;  // members of any one object; 0: no bound
  // A whole number written without fraction or exponent above the unsigned 64-bit range reads as
  // that range's largest value (an integer) instead of a floating-point value. Negative numbers
  // below the signed range stay floating-point values.
  bool saturate_large_integers = false;
};

namespace json_text_detail {
// True when T is nlohmann's insertion-ordered map, whose own lookups are linear.
template <class T, class = void>
struct is_ordered_map : std::false_type {};
template <class T>
struct is_ordered_map<T, std::void_t<typename T::Container>> : std::true_type {};
}  // namespace json_text_detail

namespace json_text_detail {

template <class J>
class Reader {
 public:
  using String = typename J::string_t;
  Reader(std::string_view text, JsonTextOptions opts) : s_(text), opts_(opts) {}

  std::expected<J, std::string> run() {
    J out;
    skip_ws();
    if (!value(out, 0)) return std::unexpected(std::move(err_));
    skip_ws();
    if (i_ != s_.size()) return std::unexpected(at("trailing characters"));
    return out;
  }

 private:
  std::string at(std::string_view what) const {
    // The line and column, never the text itself.
    std::size_t line = 1, col = 1;
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') { ++line; col = 1; } else { ++col; }
    }
    return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(col);
  }
  bool failed(std::string_view what) {
    err_ = at(what);
    return false;
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return failed("expected value");
    i_ += word.size();
    return true;
  }

  bool value(J& out, std::size_t depth) {
    if (i_ >= s_.size()) return failed("EOF while parsing a value");
    if (opts_.max_values != 0 && ++values_ > opts_.max_values) return failed("too many values");
    char c = s_[i_];
    switch (c) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        String str;
        if (!string(str)) return false;
        out = J(std::move(str));
        return true;
      }
      case 't': if (!literal("true")) return false; out = true; return true;
      case 'f': if (!literal("false")) return false; out = false; return true;
      case 'n': if (!literal("null")) return false; out = nullptr; return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return failed("expected value");
    }
  }

  void repeated(const String& key, std::size_t depth) {
    if (opts_.first_duplicate && !*opts_.first_duplicate)
      *opts_.first_duplicate = std::string(key.data(), key.size());
    if (opts_.outer_duplicates && depth == 1) opts_.outer_duplicates->emplace_back(key.data(), key.size());
  }

  bool object(J& out, std::size_t depth) {
    if (depth > opts_.max_depth) return failed("recursion limit exceeded");
    ++i_;
    out = J::object();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') { ++i_; return true; }
    using Obj = typename J::object_t;
    auto& obj = *out.template get_ptr<Obj*>();
    // The ordered map finds a name by walking all members: past a few members, names are found
    // through a hash of their text instead (positions by hash; the texts stay in the map).
    constexpr std::size_t kLinearMembers = 16;
    std::unordered_multimap<std::size_t, std::size_t> index;
    std::size_t members = 0;
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return failed("EOF while parsing an object");
      if (s_[i_] != '"') return failed("key must be a string");
      String key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return failed("expected `:`");
      ++i_;
      skip_ws();
      J member;
      if (!value(member, depth)) return false;
      if (opts_.max_members != 0 && ++members > opts_.max_members) return failed("too many members");
      if constexpr (is_ordered_map<Obj>::value) {
        auto& items = static_cast<typename Obj::Container&>(obj);
        const std::string_view name(key.data(), key.size());
        const std::size_t h = std::hash<std::string_view>{}(name);
        std::size_t found = items.size();
        if (items.size() < kLinearMembers) {
          for (std::size_t k = 0; k < items.size(); ++k)
            if (std::string_view(items[k].first.data(), items[k].first.size()) == name) { found = k; break; }
        } else {
          if (index.empty())
            for (std::size_t k = 0; k < items.size(); ++k)
              index.emplace(std::hash<std::string_view>{}(std::string_view(items[k].first.data(), items[k].first.size())), k);
          auto [b, e] = index.equal_range(h);
          for (; b != e; ++b)
            if (std::string_view(items[b->second].first.data(), items[b->second].first.size()) == name) { found = b->second; break; }
        }
        if (found != items.size()) {
          repeated(key, depth);
          items[found].second = std::move(member);
        } else {
          if (!index.empty()) index.emplace(h, items.size());
          items.emplace_back(std::move(key), std::move(member));
        }
      } else {
        auto found = obj.find(key);
        if (found != obj.end()) {
          repeated(key, depth);
          found->second = std::move(member);
        } else {
          obj.emplace(std::move(key), std::move(member));
        }
      }
      skip_ws();
      if (i_ >= s_.size()) return failed("EOF while parsing an object");
      if (s_[i_] == ',') { ++i_; continue; }
      if (s_[i_] == '}') { ++i_; return true; }
      return failed("expected `,` or `}`");
    }
  }

  bool array(J& out, std::size_t depth) {
    if (depth > opts_.max_depth) return failed("recursion limit exceeded");
    ++i_;
    out = J::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') { ++i_; return true; }
    for (;;) {
      skip_ws();
      J element;
      if (!value(element, depth)) return false;
      out.template get_ptr<typename J::array_t*>()->push_back(std::move(element));
      skip_ws();
      if (i_ >= s_.size()) return failed("EOF while parsing a list");
      if (s_[i_] == ',') { ++i_; continue; }
      if (s_[i_] == ']') { ++i_; return true; }
      return failed("expected `,` or `]`");
    }
  }

  static void put_utf8(String& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(std::uint32_t& v) {
    if (s_.size() - i_ < 4) return failed("EOF while parsing a string");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return failed("invalid escape");
    }
    return true;
  }

  // One well-formed UTF-8 sequence starting at i_ (a lead byte >= 0x80), copied to out.
  bool utf8_sequence(String& out) {
    const std::size_t n = utf8_char_length(s_, i_);
    if (n == 0) return failed("invalid unicode code point");
    out.append(s_.data() + i_, n);
    i_ += n;
    return true;
  }

  bool string(String& out) {
    ++i_;  // opening quote
    for (;;) {
      if (i_ >= s_.size()) return failed("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') { ++i_; return true; }
      if (c < 0x20) return failed("control character found while parsing a string");
      if (c >= 0x80) {
        if (!utf8_sequence(out)) return false;
        continue;
      }
      if (c != '\\') {
        // A run of plain characters is copied at once.
        std::size_t j = i_ + 1;
        while (j < s_.size()) {
          auto d = static_cast<unsigned char>(s_[j]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++j;
        }
        out.append(s_.data() + i_, j - i_);
        i_ = j;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return failed("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return failed("unexpected end of hex escape");
            i_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return failed("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return failed("invalid escape");
      }
    }
  }

  bool number(J& out) {
    std::size_t start = i_;
    bool negative = false, is_float = false;
    if (s_[i_] == '-') { negative = true; ++i_; }
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return failed("invalid number");
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return failed("invalid number");
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return failed("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return failed("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) { out = v; return true; }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) { out = v; return true; }
        if (r.ec == std::errc::result_out_of_range && opts_.saturate_large_integers) {
          out = std::numeric_limits<std::uint64_t>::max();
          return true;
        }
      }
      // Too large for 64 bits: kept as a floating-point value.
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
      return failed("invalid number");
    if (r.ec == std::errc::result_out_of_range) return failed("number out of range");
    out = d;
    return true;
  }

  std::string_view s_;
  JsonTextOptions opts_;
  std::size_t i_ = 0;
  std::size_t values_ = 0;
  std::string err_;
};

}  // namespace json_text_detail

// Parses one JSON text (white space around it only). The reason names the fault and its line and
// column, never the text.
template <class J>
std::expected<J, std::string> parse_json_text(std::string_view text, JsonTextOptions opts = {}) {
  return json_text_detail::Reader<J>(text, opts).run();
}

}  // namespace ostrel
